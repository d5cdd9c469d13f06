import { invoke } from "../bridge";
import { h, replace } from "../dom";
import { liveState, onLive } from "../live";
import type { CameraAudioStatus, CameraStatus } from "../types";
import { actionButton, badge, card, errorBox, field, keyValue, loading, messageSlot, screenHeader, showError, showNotice, toggle } from "../ui";
import { phones } from "./overview";
import type { Screen } from "./screen";

export const cameraScreen: Screen = {
  id: "camera",
  title: "Camera",
  icon: "camera",
  render(view) {
    const slot = messageSlot();
    const status = h("div", { class: "stack" }, loading());
    const audio = h("div", { class: "stack" }, loading());
    const controlSlot = messageSlot();
    let alive = true;

    const deviceSelect = h("select", { "data-testid": "camera-device" });
    const drawDevices = () => {
      const previous = deviceSelect.value;
      const connected = phones(liveState()).filter((d) => d.isConnected && d.platform !== "computer");
      replace(
        deviceSelect,
        connected.length ? connected.map((d) => h("option", { value: d.id }, d.name)) : h("option", { value: "" }, "No connected phone or tablet"),
      );
      if (connected.some((d) => d.id === previous)) deviceSelect.value = previous;
    };
    drawDevices();
    const stopLive = onLive((_s, changed) => {
      if (changed.has("devices")) drawDevices();
    });

    const position = h("select", {}, h("option", { value: "back" }, "Back"), h("option", { value: "front" }, "Front"));
    const resolution = h("select", {}, ["720p", "1080p", "480p", "2160p"].map((r) => h("option", { value: r }, r)));
    const fps = h("select", {}, ["30", "24", "60"].map((f) => h("option", { value: f }, `${f} fps`)));
    const zoom = h("input", { type: "number", min: "1", max: "10", step: "0.1", value: "1" });
    let torch = false;
    let screenSaver = true;
    const settings = () => {
      const z = Number(zoom.value);
      if (!Number.isFinite(z) || z <= 0) throw new Error("Zoom must be a number above 0.");
      if (!deviceSelect.value) throw new Error("Connect a phone or tablet to use it as a camera.");
      return { deviceId: deviceSelect.value, position: position.value, resolution: resolution.value, torch, zoom: z, fps: Number(fps.value), screenSaver };
    };

    // The component's states as a person reads them (the message beneath says what to do).
    const webcamStates: Record<string, string> = {
      notBundled: "Not installed",
      unavailable: "Not installed",
      readyToActivate: "Not turned on",
    };
    const drawStatus = (s: CameraStatus) => {
      const system = s.systemCamera ?? {};
      replace(
        status,
        keyValue([
          ["Webcam for apps", system.available ? badge("Ready", "ok") : badge(webcamStates[String(system.status)] ?? "Unknown", "warn")],
          ["Camera stream", s.sourceActive ? badge("Streaming", "ok") : badge("Stopped", "muted")],
          ["Apps using the webcam", String(s.connectedClients ?? 0)],
          ["Frames shown", String(s.framesPublished ?? 0)],
          ["Resolution", s.lastResolution ?? "—"],
        ]),
        system.message ? h("p", { class: "field-hint" }, system.message) : null,
        s.lastError ? errorBox(s.lastError) : null,
      );
    };
    const drawAudio = (a: CameraAudioStatus) => {
      const audioSlot = messageSlot();
      const send = (microphone: boolean, speaker: boolean) => {
        if (!deviceSelect.value) {
          showError(audioSlot, "Connect a phone or tablet first.");
          return;
        }
        invoke<CameraAudioStatus>("configure_camera_audio", { deviceId: deviceSelect.value, microphone, speaker })
          .then(drawAudio)
          .catch((e) => {
            drawAudio(a);
            const fresh = audio.querySelector<HTMLElement>(".message");
            if (fresh) showError(fresh, e);
          });
      };
      replace(
        audio,
        toggle(a.microphone, "Use the phone's microphone", (on) => send(on, a.speaker)),
        toggle(a.speaker, "Play this computer's sound on the phone", (on) => send(a.microphone, on)),
        keyValue([
          ["Microphone", a.microphoneReady ? badge("Ready", "ok") : badge("Off", "muted")],
          ["Speaker", a.speakerReady ? badge("Ready", "ok") : badge("Off", "muted")],
        ]),
        a.lastError ? errorBox(a.lastError) : null,
        h("div", { class: "row" }, actionButton("Install audio devices", "secondary", audioSlot, async () => drawAudio(await invoke<CameraAudioStatus>("install_camera_audio")))),
        audioSlot,
      );
    };

    const refresh = async () => {
      try {
        const [s, a] = await Promise.all([invoke<CameraStatus>("camera_status"), invoke<CameraAudioStatus>("camera_audio_status")]);
        if (!alive) return;
        drawStatus(s);
        if (!audio.contains(document.activeElement)) drawAudio(a);
      } catch (e) {
        if (!alive) return;
        showError(slot, e);
        for (const part of [status, audio]) if (part.querySelector(".loading")) replace(part, h("p", { class: "muted" }, "Not available right now."));
      }
    };

    replace(
      view,
      screenHeader("Camera", "Use a phone's camera, microphone and speaker as this computer's webcam."),
      slot,
      h(
        "div",
        { class: "grid-2" },
        card(
          "Camera",
          h("div", { class: "form" }, field("Phone or tablet", deviceSelect), h("div", { class: "form-row" }, field("Lens", position), field("Resolution", resolution), field("Frame rate", fps)), h("div", { class: "form-row" }, field("Zoom", zoom)), toggle(torch, "Torch", (on) => (torch = on)), toggle(screenSaver, "Dim the phone's screen while streaming", (on) => (screenSaver = on))),
          h(
            "div",
            { class: "row" },
            actionButton("Start camera", "primary", controlSlot, async () => {
              drawStatus(await invoke<CameraStatus>("configure_camera", { ...settings(), active: true }));
              showNotice(controlSlot, "The camera is starting on the device.");
            }),
            actionButton("Stop", "secondary", controlSlot, async () => drawStatus(await invoke<CameraStatus>("configure_camera", { ...settings(), active: false }))),
          ),
          controlSlot,
        ),
        card("Status", status),
      ),
      h(
        "div",
        { class: "grid-2" },
        card("Audio", audio),
        (() => {
          const s = messageSlot();
          return card(
            "Webcam for other apps",
            h("p", { class: "muted" }, "Video apps see the phone as a webcam once its component is installed."),
            h(
              "div",
              { class: "row" },
              actionButton("Enable webcam", "secondary", s, async () => {
                drawStatus(await invoke<CameraStatus>("activate_camera_extension"));
                showNotice(s, "Webcam setup finished.");
              }),
              actionButton("Camera privacy settings", "ghost", s, () => invoke("open_camera_settings")),
            ),
            s,
          );
        })(),
      ),
    );
    void refresh();
    const timer = window.setInterval(() => void refresh(), 3000);
    return () => {
      alive = false;
      window.clearInterval(timer);
      stopLive();
    };
  },
};
