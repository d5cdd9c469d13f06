import { invoke } from "../bridge";
import { h, replace } from "../dom";
import type { SecondScreenSession } from "../types";
import { badge, card, emptyState, errorBox, loading, messageSlot, screenHeader, showError, showNotice } from "../ui";
import type { Screen } from "./screen";

const MODES: [string, string][] = [
  ["extended", "Extended"],
  ["primary", "Main display"],
  ["mirror", "Mirror"],
];

export const secondScreenScreen: Screen = {
  id: "second-screen",
  title: "Second Screen",
  icon: "screen",
  render(view) {
    const slot = messageSlot();
    const sessions = h("div", {}, loading());
    const startMode = h("div", {}, loading());
    let alive = true;

    // The list is asked again every few seconds; an unchanged answer draws nothing.
    let shown = "";
    const drawSessions = (list: SecondScreenSession[]) => {
      const key = JSON.stringify(list);
      if (key === shown && sessions.firstChild) return;
      shown = key;
      if (list.length === 0) {
        replace(sessions, emptyState("No Second Screen running", "Connect the tablet or phone to this computer with a USB cable, then start Second Screen from the Korvanet app on it. Second Screen does not work over Wi-Fi."));
        return;
      }
      replace(
        sessions,
        h(
          "ul",
          { class: "device-list" },
          list.map((s) => {
            const select = h("select", { "aria-label": "Display mode" }, MODES.map(([v, t]) => h("option", { value: v }, t)));
            select.value = String(s.state.displayMode ?? "extended");
            select.addEventListener("change", () => {
              select.disabled = true;
              invoke<SecondScreenSession[]>("configure_second_screen_mode", { sessionId: s.sessionId, mode: select.value })
                .then(drawSessions)
                .catch((e) => {
                  showError(slot, e);
                  select.value = String(s.state.displayMode ?? "extended");
                  select.disabled = false;
                });
            });
            const stop = h("button", { class: "btn btn-danger-ghost", type: "button" }, h("span", { class: "btn-label" }, "Stop"));
            stop.addEventListener("click", () => {
              stop.disabled = true;
              invoke<SecondScreenSession[]>("stop_second_screen", { sessionId: s.sessionId })
                .then(drawSessions)
                .catch((e) => {
                  showError(slot, e);
                  shown = "";
                  void refresh();
                });
            });
            const size = s.state.width && s.state.height ? `${s.state.width} × ${s.state.height}` : "";
            return h(
              "li",
              { class: "device" },
              h("div", { class: "device-text" }, h("div", { class: "device-name" }, s.deviceName), h("div", { class: "device-meta" }, [size, s.state.framerate ? `${s.state.framerate} fps` : "", s.state.orientation ?? ""].filter(Boolean).join(" · "))),
              s.state.isActive ? badge("Showing", "ok") : badge("Starting", "info"),
              select,
              stop,
            );
          }),
        ),
      );
    };

    const refresh = async () => {
      try {
        const list = await invoke<SecondScreenSession[]>("second_screen_status");
        if (alive) drawSessions(list);
      } catch (e) {
        if (alive) {
          showError(slot, e);
          shown = "";
          replace(sessions);
        }
      }
    };

    void invoke<string>("second_screen_start_mode")
      .then((mode) => {
        const modeSlot = messageSlot();
        const group = h(
          "div",
          { class: "segmented", role: "radiogroup" },
          [
            ["extended", "Extended", "The device adds space beside this display."],
            ["mirror", "Mirror", "The device shows what this display shows."],
          ].map(([value, title, hint]) => {
            const input = h("input", { type: "radio", name: "start-mode", value });
            input.checked = mode === value;
            input.addEventListener("change", () => {
              invoke("set_second_screen_start_mode", { mode: value })
                .then(() => showNotice(modeSlot, `New sessions start in ${title} mode.`))
                .catch((e) => showError(modeSlot, e));
            });
            return h("label", { class: "segment" }, input, h("span", { class: "segment-title" }, title), h("span", { class: "segment-hint" }, hint));
          }),
        );
        replace(startMode, group, modeSlot);
      })
      .catch((e) => replace(startMode, errorBox(e)));

    replace(
      view,
      screenHeader("Second Screen", "Use a tablet or phone as another display for this computer."),
      slot,
      card("Running sessions", sessions),
      card("How new sessions start", startMode),
    );
    void refresh();
    const timer = window.setInterval(() => void refresh(), 4000);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  },
};
