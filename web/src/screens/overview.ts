import { h, icon, morph, replace } from "../dom";
import { assetUrl, hasLiveState, linkStatus, liveState, liveUnavailable, onLinkStatus, onLive } from "../live";
import { invoke } from "../bridge";
import type { Device, LiveState, MusicState, ObsConfigView, SystemState } from "../types";
import { badge, card, cardWith, emptyState, formatBytes, screenHeader } from "../ui";
import type { Screen } from "./screen";

// When the page started, and how long its first connection may take before the services count as
// not running.
const pageStart = Date.now();
const START_GRACE_MS = 3000;

export function phones(state: LiveState): Device[] {
  return (state.devices ?? []).filter((d) => d.platform !== "desktop");
}

function duration(ms: number | undefined): string {
  if (ms === undefined) return "";
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// The synced line at the track's position, when the lyrics have one.
function lyricLine(music: MusicState, lyrics: Record<string, unknown> | undefined): string {
  const lines = lyrics && Array.isArray(lyrics["lines"]) ? (lyrics["lines"] as { startMs?: number; text?: string }[]) : [];
  if (music.positionMs === undefined) return "";
  let current = "";
  for (const line of lines) {
    if (typeof line.startMs !== "number" || line.startMs > music.positionMs) break;
    current = typeof line.text === "string" ? line.text : "";
  }
  return current;
}

// Artwork that did not load is not asked for again at each patch of the track's position.
const failedArtwork = new Set<string>();

function nowPlaying(music: MusicState | undefined, lyrics?: Record<string, unknown>): HTMLElement {
  if (!music || !music.isAvailable || !music.title) {
    return emptyState("Nothing playing", "Music and videos playing on this computer show up here.");
  }
  const found = music.artworkAssetId ? assetUrl(music.artworkAssetId) : null;
  const art = found && !failedArtwork.has(found) ? found : null;
  const progress =
    music.durationMs && music.positionMs !== undefined ? Math.min(100, (100 * music.positionMs) / music.durationMs) : null;
  return h(
    "div",
    { class: "now-playing", "data-testid": "now-playing" },
    art
      ? (() => {
          const img = h("img", { class: "artwork", src: art, alt: "" });
          img.addEventListener("error", () => {
            failedArtwork.add(art);
            img.replaceWith(h("div", { class: "artwork artwork-empty" }, icon("play", 28)));
          });
          return img;
        })()
      : h("div", { class: "artwork artwork-empty" }, icon("play", 28)),
    h(
      "div",
      { class: "track" },
      h("div", { class: "track-title" }, music.title),
      h("div", { class: "track-artist" }, [music.artist, music.album].filter(Boolean).join(" · ")),
      (() => {
        const line = lyricLine(music, lyrics);
        return line ? h("div", { class: "track-lyric", "data-testid": "lyric" }, `“${line}”`) : null;
      })(),
      progress !== null
        ? h(
            "div",
            { class: "track-progress" },
            h("div", { class: "bar" }, h("div", { class: "bar-fill", style: `width:${progress.toFixed(1)}%` })),
            h("span", { class: "track-time" }, `${duration(music.positionMs)} / ${duration(music.durationMs)}`),
          )
        : null,
      h(
        "div",
        { class: "track-meta" },
        badge(music.isPlaying ? "Playing" : "Paused", music.isPlaying ? "ok" : "muted"),
        music.source ? h("span", { class: "muted" }, music.source) : null,
        music.volumePercent !== undefined ? h("span", { class: "muted" }, `Volume ${music.volumePercent}%`) : null,
      ),
    ),
  );
}

function meter(label: string, percent: number | undefined, detail: string): HTMLElement {
  const p = percent === undefined || !Number.isFinite(percent) ? null : Math.max(0, Math.min(100, percent));
  return h(
    "div",
    { class: "meter" },
    h("div", { class: "meter-head" }, h("span", {}, label), h("strong", {}, p === null ? "—" : `${p.toFixed(p < 10 ? 1 : 0)}%`)),
    h("div", { class: "bar" }, h("div", { class: "bar-fill", style: `width:${p ?? 0}%` })),
    h("div", { class: "meter-detail" }, detail),
  );
}

function systemFigures(system: SystemState | undefined): HTMLElement {
  if (!system) return emptyState("No figures yet", "The computer's figures appear once the connection services run.");
  const temps = [
    system.cpuTemperatureCelsius !== undefined ? `CPU ${system.cpuTemperatureCelsius.toFixed(0)} °C` : null,
    system.gpuTemperatureCelsius !== undefined ? `GPU ${system.gpuTemperatureCelsius.toFixed(0)} °C` : null,
  ].filter(Boolean);
  return h(
    "div",
    { class: "figures", "data-testid": "system-figures" },
    meter("Processor", system.cpuPercent, temps.length ? temps.join(" · ") : "Temperature not reported"),
    meter("Memory", system.memoryPercent, `${formatBytes(system.memoryUsedBytes)} of ${formatBytes(system.memoryTotalBytes)}`),
    h(
      "div",
      { class: "meter" },
      h("div", { class: "meter-head" }, h("span", {}, "Network")),
      h(
        "div",
        { class: "net" },
        h("div", {}, h("span", { class: "muted" }, "Down "), h("strong", {}, `${formatBytes(system.networkRxBytesPerSec)}/s`)),
        h("div", {}, h("span", { class: "muted" }, "Up "), h("strong", {}, `${formatBytes(system.networkTxBytesPerSec)}/s`)),
      ),
      h(
        "div",
        { class: "meter-detail" },
        system.batteryPercent !== undefined
          ? `Battery ${system.batteryPercent.toFixed(0)}%${system.batteryIsCharging ? ", charging" : ""}`
          : system.powerSource
            ? `Power: ${system.powerSource}`
            : "",
      ),
    ),
  );
}

export function deviceRow(d: Device, ...trailing: (Node | null)[]): HTMLElement {
  const connected = d.isConnected === true;
  const via = d.connectionType === "both" ? "Wi-Fi and USB" : d.connectionType === "usb" ? "USB" : d.connectionType ? "Wi-Fi" : "";
  return h(
    "li",
    { class: "device", "data-device-id": d.id },
    h("span", { class: `device-icon ${connected ? "on" : ""}` }, icon(d.platform === "computer" ? "link" : "devices", 20)),
    h(
      "div",
      { class: "device-text" },
      h("div", { class: "device-name" }, d.name || "Unnamed device"),
      h("div", { class: "device-meta" }, [platformName(d.platform), connected && via ? `connected over ${via}` : null].filter(Boolean).join(" · ")),
    ),
    connected ? badge("Connected", "ok") : badge("Offline", "muted"),
    ...trailing,
  );
}

export function platformName(p: string): string {
  const names: Record<string, string> = { ios: "iPhone or iPad", android: "Android", blackberry: "BlackBerry", computer: "Computer" };
  return names[p] ?? p;
}

// The live cards change at every patch (the figures once a second): only what differs is redrawn.
function update(target: HTMLElement, content: HTMLElement): void {
  morph(target, h("div", {}, content));
}

export const overviewScreen: Screen = {
  id: "overview",
  title: "Overview",
  icon: "home",
  render(view, navigate) {
    const devicesBody = h("div");
    const musicBody = h("div");
    const systemBody = h("div");
    const obsBody = h("div");
    // The OBS client runs with the default settings until a user saves others; with those it is
    // not set up, and not connecting to it is no fault.
    let obsSaved = false;
    const banner = h("div");
    const draw = (state: LiveState, changed?: Set<keyof LiveState>) => {
      const all = !changed;
      if (all || changed.has("devices")) {
        const list = phones(state);
        const connected = list.filter((d) => d.isConnected);
        update(
          devicesBody,
          !hasLiveState()
            ? emptyState("Devices appear here", "Paired phones and tablets show up once the connection services run.")
            : list.length === 0
            ? emptyState("No devices paired yet", "Pair a phone or tablet to use it as a deck, trackpad and more.", h("button", { class: "btn btn-primary", type: "button", onclick: () => navigate("pairing") }, "Pair a device"))
            : h("ul", { class: "device-list", "data-testid": "connected-devices" }, (connected.length ? connected : list).map((d) => deviceRow(d))),
        );
      }
      if (all || changed.has("music") || changed.has("lyrics")) update(musicBody, nowPlaying(state.music, state.lyrics));
      if (all || changed.has("system")) update(systemBody, systemFigures(state.system));
      if (all || changed.has("obs")) {
        const obs = state.obs ?? {};
        const connected = obs["isConnected"] === true;
        const scene = typeof obs["currentScene"] === "string" ? (obs["currentScene"] as string) : "";
        update(
          obsBody,
          h(
            "div",
            { class: "row" },
            connected ? badge("Connected", "ok") : obs["isConfigured"] === true && obsSaved ? badge("Not connected", "warn") : badge("Not set up", "muted"),
            scene ? h("span", {}, `Scene: ${scene}`) : null,
            obs["isRecording"] === true ? badge("Recording", "bad") : null,
            obs["isStreaming"] === true ? badge("Streaming", "info") : null,
            h("span", { class: "spacer" }),
            h("button", { class: "btn btn-ghost", type: "button", onclick: () => navigate("settings") }, "OBS settings"),
          ),
        );
      }
    };
    const offline = h(
      "div",
      { class: "banner" },
      icon("alert", 18),
      h("span", {}, "Waiting for the connection services. Phones can connect once they run."),
      h("button", { class: "btn btn-secondary", type: "button", onclick: () => navigate("setup") }, "Open setup"),
    );
    // The page connects within a moment of every start: the banner waits for a failed attempt, or
    // for a link still not up once that moment has passed, so it never flashes.
    let graceTimer = 0;
    const drawBanner = (status: string) => {
      const down = status === "closed" || status === "revoked" || liveUnavailable() || (status === "connecting" && Date.now() - pageStart > START_GRACE_MS);
      if ((banner.firstChild === offline) !== down) replace(banner, down ? offline : null);
      window.clearTimeout(graceTimer);
      if (status === "connecting" && !down) graceTimer = window.setTimeout(() => drawBanner(linkStatus()), START_GRACE_MS - (Date.now() - pageStart) + 50);
    };
    const stopStatus = onLinkStatus((status) => drawBanner(status));
    const countBadge = h("span", { class: "muted" });
    const stopLive = onLive((state, changed) => {
      draw(state, changed);
      const count = `${phones(state).filter((d) => d.isConnected).length} connected`;
      if (countBadge.textContent !== count) countBadge.textContent = count;
    });
    replace(
      view,
      screenHeader("Overview", "What is connected and what this computer is doing right now."),
      banner,
      h(
        "div",
        { class: "grid-2" },
        cardWith("Devices", countBadge, devicesBody),
        card("Now playing", musicBody),
      ),
      card("This computer", systemBody),
      card("OBS Studio", obsBody),
    );
    const state = liveState();
    countBadge.textContent = `${phones(state).filter((d) => d.isConnected).length} connected`;
    void invoke<ObsConfigView>("get_obs_config")
      .then((config) => {
        obsSaved = !(config.host === "127.0.0.1" && config.port === 4455 && !config.hasPassword);
        if (obsSaved) draw(liveState(), new Set<keyof LiveState>(["obs"]));
      })
      .catch(() => undefined);
    if (hasLiveState()) draw(state);
    else {
      draw({});
    }
    return () => {
      window.clearTimeout(graceTimer);
      stopStatus();
      stopLive();
    };
  },
};
