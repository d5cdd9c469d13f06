import { invoke } from "../bridge";
import { h, icon, replace } from "../dom";
import type { DesktopUpdateStatus } from "../types";
import { actionButton, badge, card, errorBox, formatTime, keyValue, loading, messageSlot, screenHeader } from "../ui";
import type { Screen } from "./screen";
import { appVersion } from "/version.js";

export const updatesScreen: Screen = {
  id: "updates",
  title: "Updates",
  icon: "update",
  render(view) {
    const slot = messageSlot();
    const body = h("div", { class: "stack" }, loading("Checking for a newer version…"));
    let alive = true;
    const check = async () => {
      replace(body, loading("Checking for a newer version…"));
      try {
        const s = await invoke<DesktopUpdateStatus>("check_for_update");
        if (!alive) return;
        const headline = s.updateRequired
          ? h("div", { class: "update-head warn" }, icon("alert", 22), h("div", {}, h("div", { class: "summary-title" }, "This version is no longer supported"), h("div", { class: "muted" }, `Update to ${s.latestVersion} so your devices keep working.`)))
          : s.updateAvailable
            ? h("div", { class: "update-head info" }, icon("update", 22), h("div", {}, h("div", { class: "summary-title" }, `Korvanet ${s.latestVersion} is available`), h("div", { class: "muted" }, `You have ${s.currentVersion}.`)))
            : h("div", { class: "update-head ok" }, icon("check", 22), h("div", {}, h("div", { class: "summary-title" }, "Korvanet is up to date"), h("div", { class: "muted" }, `Version ${s.currentVersion}`)));
        replace(
          body,
          headline,
          keyValue([
            ["Installed version", h("span", { "data-testid": "installed-version" }, s.currentVersion)],
            ["Latest version", s.latestVersion],
            ["Oldest supported version", s.minimumSupportedVersion],
            ["Released", formatTime(s.publishedAt)],
            ["Channel", s.channel === "windowsStore" ? "Microsoft Store" : "Standalone installer"],
          ]),
          s.updateAvailable || s.updateRequired
            ? h("div", { class: "row" }, actionButton("Get the update", "primary", slot, () => invoke("open_update_destination")), s.updateRequired ? badge("Required", "bad") : null)
            : null,
        );
      } catch (e) {
        if (!alive) return;
        replace(
          body,
          h("div", { class: "update-head warn" }, icon("alert", 22), h("div", {}, h("div", { class: "summary-title" }, "Could not check for updates"), h("div", { class: "muted" }, "The update check did not finish. Check your internet connection and try again."))),
          keyValue([
            ["Installed version", h("span", { "data-testid": "installed-version" }, await appVersion().catch(() => "Unknown"))],
            ["Latest version", "Unknown"],
          ]),
          errorBox(e),
        );
      }
    };
    replace(
      view,
      screenHeader("Updates", "Whether a newer Korvanet is available.", actionButton("Check again", "secondary", slot, check)),
      slot,
      card("Korvanet version", body),
    );
    void check();
    return () => {
      alive = false;
    };
  },
};
