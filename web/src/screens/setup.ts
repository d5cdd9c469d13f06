import { invoke } from "../bridge";
import { h, icon, replace } from "../dom";
import { reconnectSoon } from "../live";
import type { SetupCheck, StartupPreflightStatus } from "../types";
import { actionButton, badge, card, emptyState, loading, messageSlot, screenHeader, showError, showNotice } from "../ui";
import type { Screen } from "./screen";

const STATE_TEXT: Record<SetupCheck["state"], string> = { ready: "Ready", needsAction: "Needs action", pending: "Pending" };

export const setupScreen: Screen = {
  id: "setup",
  title: "Setup",
  icon: "setup",
  render(view) {
    const slot = messageSlot();
    const summary = h("div", { class: "setup-summary" });
    const rows = h("div", { class: "checklist" }, loading("Checking this computer… this can take a few seconds."));
    let alive = true;

    const installer = (label: string, command: string, rowSlot: HTMLElement) =>
      actionButton(label, "secondary", rowSlot, async () => {
        const sentence = await invoke<string>(command);
        showNotice(rowSlot, sentence || "Done.");
        await check();
      });

    const rowActions = (c: SetupCheck, s: StartupPreflightStatus, rowSlot: HTMLElement): HTMLElement[] => {
      const actions: HTMLElement[] = [];
      if (c.id === "connections" && c.state !== "ready" && s.canStart) {
        actions.push(
          actionButton(startAttempted ? "Retry" : "Start connection services", "primary", rowSlot, async () => {
            startAttempted = true;
            try {
              const next = await invoke<StartupPreflightStatus>("start_companion_services");
              draw(next);
              reconnectSoon();
            } catch (e) {
              // Keep the row's button saying Retry, with the reason beside it.
              if (latest) draw(latest);
              const fresh = rows.querySelector<HTMLElement>('[data-check="connections"] .message');
              if (fresh) showError(fresh, e);
            }
          }, { "data-testid": "start-services" }),
        );
      }
      if (c.state === "ready") return actions;
      if (c.id === "network") actions.push(actionButton("Open Windows Security", "secondary", rowSlot, () => invoke("open_windows_network_settings")));
      if (c.id === "usb") {
        actions.push(installer("Set up Android USB", "setup_android_usb", rowSlot));
        actions.push(actionButton("Get Apple Devices", "ghost", rowSlot, () => invoke("open_apple_devices_store")));
      }
      if (c.id === "drivers" || c.id === "webcam") actions.push(installer("Finish Windows setup", "setup_windows_components", rowSlot));
      return actions;
    };

    let latest: StartupPreflightStatus | null = null;
    let startAttempted = false;
    const draw = (s: StartupPreflightStatus) => {
      latest = s;
      const required = s.checks.filter((c) => c.required);
      const readyRequired = required.filter((c) => c.state === "ready").length;
      replace(
        summary,
        h("div", { class: `summary-icon ${readyRequired === required.length ? "ok" : "warn"}` }, icon(readyRequired === required.length ? "check" : "alert", 22)),
        h(
          "div",
          {},
          h("div", { class: "summary-title" }, readyRequired === required.length ? "This computer is ready for your devices" : "A few steps are left"),
          h("div", { class: "muted" }, `${readyRequired} of ${required.length} required checks ready · connection services ${s.servicesStarted ? "running" : "not running"}`),
        ),
      );
      replace(
        rows,
        s.checks.map((c) => {
          const rowSlot = messageSlot();
          return h(
            "div",
            { class: `check check-${c.state}`, "data-check": c.id },
            h("div", { class: "check-mark" }, icon(c.state === "ready" ? "check" : c.state === "pending" ? "clock" : "alert", 18)),
            h(
              "div",
              { class: "check-body" },
              h("div", { class: "check-title" }, c.label, c.required ? null : h("span", { class: "optional" }, "Optional")),
              h("div", { class: "check-detail" }, c.detail),
              rowSlot,
            ),
            h("div", { class: "check-side" }, badge(STATE_TEXT[c.state] ?? c.state, c.state === "ready" ? "ok" : c.state === "pending" ? "info" : "warn"), h("div", { class: "check-actions" }, rowActions(c, s, rowSlot))),
          );
        }),
      );
    };

    const check = async () => {
      try {
        const s = await invoke<StartupPreflightStatus>("startup_preflight_status");
        if (alive) draw(s);
      } catch (e) {
        if (!alive) return;
        showError(slot, e);
        if (!latest) {
          const startSlot = messageSlot();
          replace(summary);
          replace(
            rows,
            emptyState(
              "The setup checks did not finish",
              "Check again in a moment. You can still start the connection services.",
              actionButton("Start connection services", "primary", startSlot, async () => {
                draw(await invoke<StartupPreflightStatus>("start_companion_services"));
                reconnectSoon();
              }),
              startSlot,
            ),
          );
        }
      }
    };

    replace(
      view,
      screenHeader(
        "Setup",
        "What this computer needs so phones and tablets can connect.",
        actionButton("Check again", "secondary", slot, check),
        actionButton("Restart Korvanet", "ghost", slot, () => invoke("restart_app")),
      ),
      slot,
      h("section", { class: "card" }, summary, rows),
      card(
        "Screen recording",
        h("p", { class: "muted" }, "Second Screen captures this computer's display. Windows allows it without asking."),
        (() => {
          const s = messageSlot();
          return h(
            "div",
            {},
            h(
              "div",
              { class: "row" },
              actionButton("Check screen recording", "secondary", s, async () => {
                const granted = await invoke<boolean>("request_screen_capture_access");
                if (granted) showNotice(s, "Screen recording is allowed.");
                else showError(s, "Screen recording is not allowed yet.");
              }),
              actionButton("Open capture settings", "ghost", s, () => invoke("open_screen_capture_settings")),
            ),
            s,
          );
        })(),
      ),
    );
    void check();
    return () => {
      alive = false;
    };
  },
};
