import { invoke } from "../bridge";
import { h, morph, replace } from "../dom";
import { liveState, onLive } from "../live";
import type { CameraAudioStatus, CameraStatus } from "../types";
import { actionButton, badge, card, errorBox, field, keyValue, loading, messageSlot, screenHeader, showError, showNotice, toggle } from "../ui";
import { phones } from "./overview";
import type { Screen } from "./screen";

// How long the program waits for a started camera's first picture before it frees the camera.
const CAMERA_START_WAIT_MS = 15000;
// The status is asked this often, and more often while a started camera is awaited.
const REFRESH_MS = 3000;
const WAITING_REFRESH_MS = 1000;

// The component's states as a person reads them (the message beneath says what to do).
const webcamStates: Record<string, string> = {
  notBundled: "Not installed",
  unavailable: "Not installed",
  readyToActivate: "Not turned on",
};

// A started camera whose first picture has not come yet.
interface Waiting {
  deviceId: string;
  name: string;
  since: number;
}

export const cameraScreen: Screen = {
  id: "camera",
  title: "Camera",
  icon: "camera",
  render(view) {
    const slot = messageSlot();
    const status = h("div", { class: "stack", "data-testid": "camera-status" }, loading());
    const audio = h("div", { class: "stack" }, loading());
    const controlSlot = messageSlot();
    controlSlot.dataset.testid = "camera-message";
    let alive = true;
    let timer = 0;
    let waiting: Waiting | null = null;
    let shownStatus = "";

    const deviceSelect = h("select", { "data-testid": "camera-device" });
    const deviceName = (id: string) => phones(liveState()).find((d) => d.id === id)?.name ?? "the device";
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

    const showWaiting = (w: Waiting) => {
      controlSlot.className = "message waiting";
      replace(controlSlot, h("span", { class: "spinner" }), h("span", {}, `Waiting for ${w.name} to send its camera picture. Keep the Korvanet app open on it.`));
    };

    // A started camera is awaited until its picture comes, the program frees it, or the wait is over.
    const followStart = (s: CameraStatus) => {
      if (!waiting) return;
      if (s.sourceActive && s.sourceDeviceId === waiting.deviceId) {
        showNotice(controlSlot, `${waiting.name}'s camera is on.`);
        waiting = null;
      } else if (s.sourceDeviceId !== waiting.deviceId || Date.now() - waiting.since > CAMERA_START_WAIT_MS + WAITING_REFRESH_MS) {
        showError(
          controlSlot,
          `No picture came from ${waiting.name} within ${CAMERA_START_WAIT_MS / 1000} seconds. Open the Korvanet app on ${waiting.name}, allow it to use the camera and keep it unlocked, then select Start camera again.`,
        );
        waiting = null;
      }
    };

    const drawStatus = (s: CameraStatus) => {
      followStart(s);
      const key = JSON.stringify([s, waiting?.deviceId ?? null]);
      if (key === shownStatus) return;
      shownStatus = key;
      const system = s.systemCamera ?? {};
      const stream = s.sourceActive
        ? badge(`Streaming from ${deviceName(s.sourceDeviceId ?? "")}`, "ok")
        : waiting
          ? badge(`Starting on ${waiting.name}`, "info")
          : badge("Stopped", "muted");
      morph(
        status,
        h(
          "div",
          {},
          keyValue([
            ["Webcam for apps", system.available ? badge("Ready", "ok") : badge(webcamStates[String(system.status)] ?? "Unknown", "warn")],
            ["Camera stream", stream],
            ["Apps using the webcam", String(s.connectedClients ?? 0)],
            ["Frames shown", String(s.framesPublished ?? 0)],
            ["Resolution", s.lastResolution ?? "—"],
          ]),
          system.message ? h("p", { class: "field-hint" }, system.message) : null,
          s.lastError ? errorBox(s.lastError) : null,
        ),
      );
    };

    // The audio part is built once; a new status changes its switches and lines in place.
    let current: CameraAudioStatus | null = null;
    let shownAudio = "";
    const audioSlot = messageSlot();
    const audioLines = h("div", { class: "stack" });
    const send = (microphone: boolean, speaker: boolean) => {
      if (!deviceSelect.value) {
        showError(audioSlot, "Connect a phone or tablet first.");
        drawAudio(current);
        return;
      }
      invoke<CameraAudioStatus>("configure_camera_audio", { deviceId: deviceSelect.value, microphone, speaker })
        .then((a) => drawAudio(a))
        .catch((e) => {
          shownAudio = "";
          drawAudio(current);
          showError(audioSlot, e);
        });
    };
    const microphone = toggle(false, "Use the phone's microphone", (on) => send(on, current?.speaker ?? false));
    const speaker = toggle(false, "Play this computer's sound on the phone", (on) => send(current?.microphone ?? false, on));
    const setSwitch = (label: HTMLElement, on: boolean) => {
      const input = label.querySelector("input");
      if (input && input.checked !== on) input.checked = on;
    };
    const drawAudio = (a: CameraAudioStatus | null) => {
      if (!a) return;
      current = a;
      const key = JSON.stringify(a);
      if (key === shownAudio) return;
      shownAudio = key;
      if (!audio.querySelector(".switch")) {
        replace(
          audio,
          microphone,
          speaker,
          audioLines,
          h("div", { class: "row" }, actionButton("Install audio devices", "secondary", audioSlot, async () => drawAudio(await invoke<CameraAudioStatus>("install_camera_audio")))),
          audioSlot,
        );
      }
      setSwitch(microphone, a.microphone);
      setSwitch(speaker, a.speaker);
      morph(
        audioLines,
        h(
          "div",
          {},
          keyValue([
            ["Microphone", a.microphoneReady ? badge("Ready", "ok") : badge("Off", "muted")],
            ["Speaker", a.speakerReady ? badge("Ready", "ok") : badge("Off", "muted")],
          ]),
          a.lastError ? errorBox(a.lastError) : null,
        ),
      );
    };

    const refresh = async () => {
      try {
        const [s, a] = await Promise.all([invoke<CameraStatus>("camera_status"), invoke<CameraAudioStatus>("camera_audio_status")]);
        if (!alive) return;
        drawStatus(s);
        drawAudio(a);
      } catch (e) {
        if (!alive) return;
        showError(slot, e);
        for (const part of [status, audio]) if (part.querySelector(".loading")) replace(part, h("p", { class: "muted" }, "Not available right now."));
      }
    };
    const schedule = () => {
      window.clearTimeout(timer);
      timer = window.setTimeout(() => {
        void refresh().finally(() => alive && schedule());
      }, waiting ? WAITING_REFRESH_MS : REFRESH_MS);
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
              const chosen = settings();
              const s = await invoke<CameraStatus>("configure_camera", { ...chosen, active: true });
              waiting = s.sourceActive ? null : { deviceId: chosen.deviceId, name: deviceName(chosen.deviceId), since: Date.now() };
              if (waiting) showWaiting(waiting);
              else showNotice(controlSlot, `${deviceName(chosen.deviceId)}'s camera is on.`);
              drawStatus(s);
              schedule();
            }, { "data-testid": "camera-start" }),
            actionButton("Stop", "secondary", controlSlot, async () => {
              waiting = null;
              drawStatus(await invoke<CameraStatus>("configure_camera", { ...settings(), active: false }));
            }),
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
    void refresh().finally(() => alive && schedule());
    return () => {
      alive = false;
      window.clearTimeout(timer);
      stopLive();
    };
  },
};
