// TEST-ONLY stand-in for the desktop shell: answers the page's commands from a small in-memory
// desktop and replaces the WebSocket with one that plays the server's state messages. It is
// loaded by the page tests in front of the built page and is never part of the page set.
(function () {
  "use strict";
  const calls = [];
  const errors = [];
  const violations = [];
  window.addEventListener("error", (e) => errors.push(String(e.message || e)));
  window.addEventListener("unhandledrejection", (e) => errors.push("unhandled: " + String(e.reason && e.reason.message ? e.reason.message : e.reason)));
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective + " " + e.blockedURI));

  const now = () => new Date().toISOString();
  const state = {
    desktopPlatform: "windows",
    activeProfileId: "default",
    profiles: [
      {
        id: "default", name: "Default", activePageId: "main",
        pages: [
          {
            id: "main", name: "Main", columns: 4,
            buttons: [
              { id: "mute", label: "Mute", iconAssetId: "builtin:volume-mute", color: "#334155", actions: [{ type: "volume_mute" }] },
              { id: "play", label: "Play", iconAssetId: "builtin:play", color: "#0f766e", actions: [{ type: "media_play_pause" }] },
              { id: "browser", label: "Browser", iconAssetId: "builtin:web", color: "#2563eb", actions: [{ type: "open_url", url: "https://example.com" }] },
              { id: "copy", label: "Copy", iconAssetId: "builtin:copy", color: "#4b3b69", actions: [{ keys: ["primary", "c"], type: "hotkey" }] },
            ],
          },
        ],
      },
    ],
    music: { isAvailable: true, isPlaying: true, title: "Night Drive", artist: "The Examples", album: "Test Tones", durationMs: 215000, positionMs: 73000, volumePercent: 64, source: "Music" },
    lyrics: { isAvailable: true, status: "ready", source: "lrclib", lines: [{ startMs: 60000, text: "Headlights on the open road" }, { startMs: 70000, text: "City fading in the mirror" }, { startMs: 90000, text: "Radio low" }] },
    system: { cpuPercent: 23.5, memoryUsedBytes: 9.6e9, memoryTotalBytes: 16e9, memoryPercent: 60, networkRxBytesPerSec: 1250000, networkTxBytesPerSec: 96000, cpuTemperatureCelsius: 54, batteryPercent: 81, batteryIsCharging: true, updatedAt: now() },
    obs: { isConfigured: true, isConnected: true, currentScene: "Gameplay", isRecording: false, isStreaming: false },
    devices: [
      { id: "desktop-dev", name: "This desktop", platform: "desktop", pairedAt: now() },
      { id: "dev-phone", name: "Ada's iPhone", platform: "ios", pairedAt: "2026-11-02T09:14:00.000Z", lastSeenAt: now(), isConnected: true, connectionType: "wifi" },
      { id: "dev-tablet", name: "Studio Tablet", platform: "android", pairedAt: "2026-10-21T17:40:00.000Z", lastSeenAt: "2026-12-10T20:02:00.000Z", isConnected: false },
    ],
  };
  let pairing = null;
  let obs = { host: "127.0.0.1", port: 4455, password: "s3cret-obs" };
  let autostart = false;
  let clipboard = true;
  let startMode = "extended";
  let servicesStarted = false;
  // "?fail=TEXT" makes every command fail with TEXT; "&offline=1" keeps the WebSocket closed.
  const failures = {};
  const query = new URLSearchParams(location.search);
  if (query.has("fail")) failures["*"] = query.get("fail");
  if (query.has("offline")) failures["websocket"] = query.get("offline") === "hang" ? "hang" : true;
  // "&failOne=COMMAND:TEXT" makes that one command fail with TEXT.
  for (const one of query.getAll("failOne")) failures[one.slice(0, one.indexOf(":"))] = one.slice(one.indexOf(":") + 1);
  // "&lan=none": a desktop without a network address, whose pairing address is its loopback one.
  const noLan = query.get("lan") === "none";

  const sockets = [];
  function push(message) {
    for (const s of sockets) s._deliver(JSON.stringify(message));
  }
  function patch(part) {
    Object.assign(state, part);
    push({ type: "state.patch", state: part });
  }

  const checks = () => [
    { id: "installation", label: "Application package", detail: "Korvanet runs from its installed location.", state: "ready", required: true },
    { id: "input", label: "Keyboard and pointer control", detail: "Devices can control the keyboard and pointer.", state: "ready", required: true },
    { id: "network", label: "Network and firewall", detail: "Windows Firewall may block phones on this network. Allow Korvanet on private networks.", state: "needsAction", required: false },
    { id: "usb", label: "USB device support", detail: "Your connected Android device needs USB setup. Select Set up Android USB and approve Windows; no separate driver download is needed.", state: "needsAction", required: false },
    { id: "drivers", label: "Optional feature drivers", detail: "The game controller driver is installed.", state: "ready", required: false },
    { id: "webcam", label: "Webcam output", detail: "Select Finish Windows setup to prepare USB, webcam and controller support, then approve Windows. Controller setup needs internet. Keyboard, pointer and Deck controls work without this optional setup.", state: "needsAction", required: false },
    { id: "connections", label: "Local and USB connections", detail: servicesStarted ? "Phones can connect over Wi-Fi and USB." : "The connection services are not running.", state: servicesStarted ? "ready" : "pending", required: true },
  ];
  const preflight = () => ({ developmentMode: false, platform: "windows", servicesStarted, canStart: true, checks: checks() });
  const camera = () => ({ isRunning: false, sourceActive: false, sourceDeviceId: null, connectedClients: 0, framesPublished: 0, decodeFailures: 0, lastResolution: null, lastError: null, systemCamera: { available: false, status: "unavailable", message: "The webcam component is not installed." } });
  const cameraAudio = () => ({ available: false, sessionId: 0, microphone: false, speaker: false, microphoneReady: false, speakerReady: false, microphonePackets: 0, speakerPackets: 0, lastError: null });
  // A desktop without linked computers.
  const captureOff = { enabled: false, activeComputerId: null, inputReady: true, starting: false, backend: null, error: null };

  const handlers = {
    restart_app: () => new Promise(() => {}),
    start_pairing: () => {
      pairing = { id: "6f1c2a52-8d1e-4c1b-9a53-2b7e5f0c9d11", pin: "482913", desktopId: "desk-1234", desktopName: "STUDIO-PC", pairUrl: noLan ? "http://127.0.0.1:4177/pair" : "http://192.168.1.20:4177/pair", expiresAt: new Date(Date.now() + 300000).toISOString() };
      return pairing;
    },
    pairing_status: () => (pairing && Date.parse(pairing.expiresAt) > Date.now() ? pairing : (pairing = null)),
    pairing_security_code: () => "3FA9C04B17DE",
    cancel_pairing: () => ((pairing = null), null),
    revoke_device: (a) => {
      const found = state.devices.some((d) => d.id === a.deviceId && d.platform !== "desktop");
      if (found) setTimeout(() => patch({ devices: state.devices.filter((d) => d.id !== a.deviceId) }), 50);
      return found;
    },
    server_endpoint: () => ({ baseUrl: "http://127.0.0.1:4177", wsUrl: "ws://127.0.0.1:4177/ws", desktopName: "STUDIO-PC", authToken: "stub-token", lanAddresses: noLan ? [] : ["192.168.1.20", "10.0.0.7"] }),
    autostart_status: () => ({ supported: true, enabled: autostart, requiresInstallation: false }),
    set_autostart_enabled: (a) => ((autostart = a.enabled), { supported: true, enabled: autostart, requiresInstallation: false }),
    clipboard_sharing_enabled: () => clipboard,
    set_clipboard_sharing_enabled: (a) => (clipboard = a.enabled),
    get_obs_config: () => ({ host: obs.host, port: obs.port, hasPassword: !!obs.password }),
    save_obs_config: (a) => ((obs = { host: a.host, port: a.port, password: a.password && a.password.trim() ? a.password : null }), null),
    accessibility_status: () => ({ supported: false, granted: true, requiresInstallation: false, inputBackend: "native" }),
    request_accessibility_access: () => handlers.accessibility_status(),
    repair_accessibility_access: () => handlers.accessibility_status(),
    open_accessibility_settings: () => null,
    start_shortcut_recording: () => null,
    stop_shortcut_recording: () => null,
    open_screen_capture_settings: () => null,
    open_apple_devices_store: () => null,
    open_update_destination: () => null,
    open_windows_network_settings: () => null,
    start_computer_capture: () => ({ ...captureOff, enabled: true }),
    stop_computer_capture: () => captureOff,
    computer_capture_status: () => captureOff,
    discover_nearby_computers: () => [{ id: "desk-9", name: "OFFICE-PC", address: "192.168.1.31", fingerprint: "ab".repeat(32) }],
    pair_computer: () => { throw "The other computer did not answer"; },
    save_computer_layout: (a) => a.next,
    computer_links: () => [],
    computer_display_topologies: () => ({ local: { displays: [{}] }, peers: {} }),
    reset_computer_pairings: () => null,
    unlink_computer: () => null,
    computer_layout: () => ({ computers: [] }),
    computer_connection_status: () => ({}),
    second_screen_status: () => [],
    stop_second_screen: () => { throw "Second Screen session is no longer active"; },
    configure_second_screen_mode: () => { throw "Second Screen session is no longer active"; },
    set_second_screen_start_mode: (a) => {
      if (a.mode !== "extended" && a.mode !== "mirror") throw "Choose Extended or Mirror.";
      startMode = a.mode;
      return null;
    },
    second_screen_start_mode: () => startMode,
    camera_status: camera,
    open_camera_settings: () => null,
    install_camera_audio: () => { throw "Automatic audio installation is not available on this platform"; },
    activate_camera_extension: () => { throw "Windows setup is not available in this build of Korvanet"; },
    configure_camera_audio: () => { throw "Camera audio is not available in this build of Korvanet"; },
    configure_camera: () => { throw "Camera mode is not available in this build of Korvanet"; },
    camera_audio_status: cameraAudio,
    usb_connection_status: () => ({ iosBackendAvailable: false, iosDevices: 0, iosActiveConnections: 0, iosLastError: "device socket io failed", androidActiveConnections: 0, androidLastError: null }),
    save_deck_config: (a) => {
      if (!Array.isArray(a.profiles) || a.profiles.length === 0) throw "Deck configuration must contain between 1 and 32 profiles";
      for (const p of a.profiles) for (const pg of p.pages) for (const b of pg.buttons) {
        if (!b.label.trim() || b.label.length > 64) throw "Buttons must have unique IDs, labels, and at least one action";
      }
      setTimeout(() => patch({ profiles: JSON.parse(JSON.stringify(a.profiles)), activeProfileId: a.activeProfileId }), 30);
      return null;
    },
    store_custom_deck_icon: () => "app-icon-0123456789abcdef01234567.png",
    choose_application: () => ({ path: "C:\\Program Files\\Editor\\editor.exe", displayName: "Editor", iconAssetId: null }),
    test_deck_action: () => null,
    startup_preflight_status: preflight,
    start_companion_services: () => ((servicesStarted = true), preflight()),
    setup_android_usb: () => { throw "Android USB setup is not available in this build of Korvanet"; },
    setup_windows_components: () => "Windows components are ready.",
    request_screen_capture_access: () => true,
    app_version: () => "0.1.17",
    check_for_update: () => ({ currentVersion: "0.1.17", latestVersion: "0.2.0", minimumSupportedVersion: "0.1.0", channel: "windowsStandalone", updateAvailable: true, updateRequired: false, publishedAt: "2026-12-01T10:00:00.000Z" }),
  };

  window.webkit = {
    messageHandlers: {
      invoke: {
        postMessage(text) {
          const { command, args } = JSON.parse(text);
          calls.push({ command, args });
          return new Promise((resolve, reject) => {
            setTimeout(() => {
              if (command in failures) return reject(new Error(failures[command]));
              if ("*" in failures) return reject(new Error(failures["*"]));
              const handler = handlers[command];
              if (!handler) return reject(new Error("unknown command " + command));
              try {
                Promise.resolve(handler(args || {})).then((v) => resolve(JSON.stringify(v === undefined ? null : v)), (e) => reject(new Error(String(e))));
              } catch (e) {
                reject(new Error(typeof e === "string" ? e : String(e && e.message)));
              }
            }, 15);
          });
        },
      },
    },
  };

  class StubSocket extends EventTarget {
    constructor(url) {
      super();
      this.url = url;
      this.readyState = 0;
      sockets.push(this);
      setTimeout(() => {
        // A port held by something that accepts and never answers: the socket stays connecting.
        if (failures["websocket"] === "hang") return;
        if (failures["websocket"]) {
          this.readyState = 3;
          this.dispatchEvent(new Event("close"));
          return;
        }
        this.readyState = 1;
        this.dispatchEvent(new Event("open"));
        this._deliver(JSON.stringify({ type: "state.snapshot", state }));
      }, 20);
    }
    _deliver(data) {
      if (this.readyState !== 1) return;
      const e = new MessageEvent("message", { data });
      this.dispatchEvent(e);
    }
    send() {}
    close() {
      this.readyState = 3;
      this.dispatchEvent(new Event("close"));
    }
  }
  StubSocket.CONNECTING = 0;
  StubSocket.OPEN = 1;
  StubSocket.CLOSING = 2;
  StubSocket.CLOSED = 3;
  window.WebSocket = StubSocket;

  window.__stub = {
    calls, errors, violations, state, failures, push, patch,
    sockets: () => sockets.map((s) => s.url),
    obsPassword: () => obs.password,
  };
})();
