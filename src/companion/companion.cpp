#include "companion/companion.hpp"

#include "commands/setup_modes.hpp"

#include "bridge/bodies.hpp"
#include "cable/android_transport.hpp"
#include "cable/status.hpp"
#include "cable/usb_transports.hpp"
#include "camera/camera_audio.hpp"
#include "camera/camera_messages.hpp"
#include "camera/components.hpp"
#include "clipboard/clipboard_messages.hpp"
#include "companion/camera_commands.hpp"
#include "computers/link_commands.hpp"
#include "computers/links/computer_messages.hpp"
#include "computers/links/device_release.hpp"
#include "computers/links/inbound.hpp"
#include "deck/deck_messages.hpp"
#include "deck/deck_state.hpp"
#include "discovery/lan_discovery.hpp"
#include "discovery/nearby.hpp"
#include "discovery/service_info.hpp"
#include "input/controller_keyboard_messages.hpp"
#include "input/device_release.hpp"
#include "input/encrypted_input.hpp"
#include "input/input_subsystem.hpp"
#include "input/trackpad_services.hpp"
#include "media/media_messages.hpp"
#include "media/media_tick.hpp"
#include "net/udp/socket_address.hpp"
#include "obs/obs_client.hpp"
#include "obs/obs_state.hpp"
#include "obs/obs_subsystem.hpp"
#include "pairing/pairing_routes.hpp"
#include "pairing/revoke_self.hpp"
#include "platform/config_dir.hpp"
#include "platform/environment.hpp"
#include "platform/input_hooks.hpp"
#include "second_screen/second_screen_subsystem.hpp"
#include "second_screen/session_records.hpp"
#include "server/asset_routes.hpp"
#include "server/device_status.hpp"
#include "server/websocket_route.hpp"
#include "setup/checklist.hpp"
#include "system/metrics_worker.hpp"

namespace korvanet::companion {

server::ServerServices server_services() {
  using server::ServerStartInfo;
  server::ServerServices services;
  services.add_routes(server::add_service_info_routes);
  services.add_routes(server::add_pairing_routes);
  services.add_routes(server::add_device_status_route);
  services.add_routes(server::add_asset_routes);
  services.add_routes(server::add_websocket_route);
  services.add_routes(server::add_revoke_self_route);
  services.set_task(server::kMediaTickTask, [](const ServerStartInfo& s) { return media::media_tick_task(s.app); });
  services.set_task(server::kTrackpadDatagramTask, server::drain_trackpad_datagrams);
  services.set_task(server::kEncryptedTrackpadTask, server::drain_encrypted_trackpad_datagrams);
  services.set_task(server::kLanDiscoveryTask, [](const ServerStartInfo& s) {
    return server::lan_discovery_task(s.app.desktop_id, server::discovery_udp_address(s.listen_address), s.main_port);
  });
  services.advertise_mdns = [](const server::AppState& app) -> std::shared_ptr<void> {
    return server::advertise_mdns(app.desktop_id);
  };
  return services;
}

server::ServerServices companion_services() {
  server::ServerServices services = server_services();
  input::install_trackpad_services(services);
  services.set_task(server::kEncryptedTrackpadTask, [](const server::ServerStartInfo& s) {
    return input::run_encrypted_trackpad_listener(s.app, s.address, s.secure_trackpad_port);
  });
  services.start_obs_client = obs::start_obs_client;
  services.start_usb_transports = [](const server::AppState& s) {
    cable::UsbTransportOptions options;
    options.android.second_screen_session_count = second_screen::second_screen_session_count;
    cable::start_usb_transports(s, options);
  };
  system::install_system_services(services);
  services.run_speaker_sender = [](server::AppState app, server::SharedFlag running) {
    if (auto audio = app.subsystems->find<camera::CameraAudio>()) camera::run_speaker_sender(*audio, *running);
  };
  // The media tick and the statistics sampler rest while a second screen streams.
  services.set_task(server::kMediaTickTask, [](const server::ServerStartInfo& s) {
    auto seams = media::default_media_tick_seams();
    seams.second_screen_session_count = second_screen::second_screen_session_count;
    return media::media_tick_task(s.app, std::move(seams), server::steady_tick_clock());
  });
  services.set_task(system::kSystemMetricsTask, [](const server::ServerStartInfo& s) {
    system::SystemMetricsSeams seams;
    seams.second_screen_session_count = second_screen::second_screen_session_count;
    return system::system_metrics_worker(s.app, std::move(seams), server::steady_tick_clock());
  });
  return services;
}

std::shared_ptr<const server::Dispatcher> build_dispatcher() {
  auto dispatcher = std::make_shared<server::Dispatcher>();
  computers::install_computer_messages(*dispatcher);
  clipboard::install_clipboard_message_handlers(*dispatcher);
  media::install_media_message_handlers(*dispatcher);
  deck::install_deck_message_handlers(*dispatcher);
  input::install_trackpad_message_handlers(*dispatcher);
  input::install_controller_keyboard_message_handlers(*dispatcher);
  second_screen::install_second_screen_message_handlers(*dispatcher);
  camera::install_camera_message_handlers(*dispatcher);
  return dispatcher;
}

std::shared_ptr<server::HubExtensions> build_hub_extensions() {
  auto extensions = std::make_shared<server::HubExtensions>();
  second_screen::add_second_screen_services(extensions->second_screen);
  computers::add_inbound_session_services(extensions->computer_links);
  // Device observers, in the order their releases run.
  extensions->add(input::gamepad_release());
  extensions->add(camera::camera_device_release());
  extensions->add(computers::computer_link_release());
  extensions->add(input::remote_keyboard_release());
  extensions->add(input::trackpad_mode_release());
  extensions->add(second_screen::second_screen_release());
  // Snapshot parts.
  extensions->add(media::music_snapshot_part()).add(media::lyrics_snapshot_part());
  extensions->add(system::system_snapshot_part());
  extensions->add(obs::obs_snapshot_part());
  // Session hooks.
  extensions->add(clipboard::clipboard_session_hook());
  extensions->add(camera::camera_session_start());
  return extensions;
}

namespace {

// The reader of the desktop's own input devices, started by their first use.
class LocalInputWorker final : public server::OwnedWorker {
 public:
  void stop() override { platform::stop_local_input(); }
  void join() override { platform::join_local_input(); }
};

}  // namespace

Status install_companion(server::AppState& state) {
  state.dispatcher = build_dispatcher();
  auto extensions = build_hub_extensions();
  camera::add_camera_session_services(extensions->camera, state.subsystems);
  state.extensions = std::move(extensions);
  // The input workers first: they are stopped last, after every worker that may still send them input.
  if (auto installed = input::install_input(state); !installed) return installed;
  second_screen::install_second_screen(state);
  if (auto s = clipboard::install_clipboard(state, platform::config_dir()); !s) return s;
  if (auto media = media::install_media(state); !media) return media;
  if (auto installed = obs::install_obs(state); !installed) return installed;
  if (auto installed = deck::install_deck(state, platform::config_dir()); !installed) return installed;
  if (!state.subsystems->find<cable::UsbStatusBoard>()) {
    if (auto s = state.subsystems->provide(cable::process_usb_status_board()); !s) return s;
  }
  // Added last, so stopped first: no local input reaches the hooks while the other workers stop.
  state.subsystems->own(std::make_shared<LocalInputWorker>());
  return server::write_initial_snapshot(state);
}

namespace {

std::uint32_t ios_cable_sessions() {
  const auto count = cable::process_usb_status_board()->usb_connection_status().ios_active_connections;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX));
}

// The checklist with the desktop's own probes; an iPhone on a cable counts from the cable status.
server::StartupPreflightStatus desktop_setup_checklist(bool services_started) {
  const setup::ChecklistProbes probes{setup::desktop_readiness_probes(ios_cable_sessions), platform::executable_path,
                                      [] { return camera::camera_component_status().available; }};
  return setup::build_setup_checklist(services_started, probes);
}

}  // namespace

bridge::CommandBodies build_command_bodies(boost::asio::io_context& io, std::string listen_address) {
  bridge::CommandBodies bodies;
  computers::add_computer_link_commands(bodies);
  second_screen::add_second_screen_commands(bodies);
  add_camera_commands(bodies);
  bridge::add_pairing_commands(bodies);
  bridge::add_settings_commands(bodies);
  bridge::add_link_commands(bodies);
  bridge::add_deck_commands(bodies);
  bridge::add_update_commands(bodies);
  bridge::add_setup_commands(bodies, {&io, companion_services, std::move(listen_address)}, desktop_setup_checklist);
  bodies.set("usb_connection_status", bridge::SyncBody([](const bridge::CallContext& call) -> bridge::Answer {
               // The board of the shell's state (a test may register its own), else the process's.
               const auto companion = call.state<server::CompanionState>("pairing");
               auto board = companion ? companion->app.subsystems->find<cable::UsbStatusBoard>() : nullptr;
               if (!board) board = cable::process_usb_status_board();
               return cable::serialize_usb_connection_status(board->usb_connection_status());
             }));
  bodies.set("setup_android_usb", bridge::installer_command([] { return commands::android_usb_setup(); }));
  bodies.set("setup_windows_components",
             bridge::installer_command([] { return commands::windows_components_status(); }));
  return bodies;
}

}  // namespace korvanet::companion
