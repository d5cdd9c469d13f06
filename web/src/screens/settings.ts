import { invoke } from "../bridge";
import { h, replace } from "../dom";
import type { AccessibilityStatus, AutostartStatus, ObsConfigView } from "../types";
import { actionButton, badge, card, field, fill, keyValue, messageSlot, screenHeader, showError, showNotice, toggle } from "../ui";
import type { Screen } from "./screen";

function autostartSection(): HTMLElement {
  const slot = messageSlot();
  const body = h("div");
  const draw = (status: AutostartStatus): HTMLElement => {
    if (!status.supported) return h("p", { class: "muted" }, "Starting at sign-in is not available on this computer.");
    const sw = toggle(status.enabled, "Start Korvanet when I sign in", (on) => {
      const input = sw.querySelector("input");
      if (input) input.disabled = true;
      invoke<AutostartStatus>("set_autostart_enabled", { enabled: on })
        .then((next) => replace(body, draw(next)))
        .catch((e) => {
          showError(slot, e);
          if (input) {
            input.checked = !on;
            input.disabled = false;
          }
        });
    }, { "data-testid": "autostart" });
    return h("div", {}, sw, status.requiresInstallation ? h("p", { class: "field-hint" }, "Move Korvanet to its installed location first.") : null);
  };
  void fill(body, async () => draw(await invoke<AutostartStatus>("autostart_status")));
  return card("Start at sign-in", body, slot);
}

function clipboardSection(): HTMLElement {
  const slot = messageSlot();
  const body = h("div");
  const draw = (enabled: boolean): HTMLElement => {
    const sw = toggle(enabled, "Share the clipboard with connected devices", (on) => {
      const input = sw.querySelector("input");
      if (input) input.disabled = true;
      invoke<boolean>("set_clipboard_sharing_enabled", { enabled: on })
        .then((next) => replace(body, draw(next)))
        .catch((e) => {
          showError(slot, e);
          // Turning sharing off takes effect even when saving fails; read back what holds now.
          void invoke<boolean>("clipboard_sharing_enabled").then((now) => replace(body, draw(now))).catch(() => {
            if (input) input.disabled = false;
          });
        });
    }, { "data-testid": "clipboard-sharing" });
    return h("div", {}, sw, h("p", { class: "field-hint" }, "Text you copy here can be pasted on your phone, and the other way round. Copied text is kept out of the clipboard history."));
  };
  void fill(body, async () => draw(await invoke<boolean>("clipboard_sharing_enabled")));
  return card("Clipboard", body, slot);
}

function obsSection(): HTMLElement {
  const slot = messageSlot();
  const body = h("div");
  const draw = (config: ObsConfigView): HTMLElement => {
    const host = h("input", { type: "text", value: config.host, spellcheck: "false", autocomplete: "off", "data-testid": "obs-host" });
    const port = h("input", { type: "number", min: "1", max: "65535", value: String(config.port), "data-testid": "obs-port" });
    const password = h("input", {
      type: "password",
      autocomplete: "new-password",
      placeholder: config.hasPassword ? "Enter the password again to keep it" : "No password",
      "data-testid": "obs-password",
    });
    const usePassword = h("input", { type: "checkbox", "data-testid": "obs-use-password" });
    usePassword.checked = config.hasPassword;
    const syncPassword = () => {
      password.disabled = !usePassword.checked;
      if (!usePassword.checked) password.value = "";
    };
    usePassword.addEventListener("change", syncPassword);
    syncPassword();
    const form = h(
      "form",
      { class: "form", novalidate: true },
      h("div", { class: "form-row" }, field("Host", host, "The computer that runs OBS Studio; 127.0.0.1 for this one."), field("Port", port, "OBS Studio's WebSocket server port, 4455 by default.")),
      h("label", { class: "check-line" }, usePassword, h("span", {}, "The OBS WebSocket server needs a password")),
      field("Password", password, config.hasPassword ? "A password is stored. It is never shown; type it again to keep it when you save." : undefined),
      h("div", { class: "row" }, h("button", { class: "btn btn-primary", type: "submit", "data-testid": "obs-save" }, h("span", { class: "btn-label" }, "Save OBS settings")), config.hasPassword ? badge("Password stored", "info") : null),
    );
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const hostText = host.value.trim();
      const portNumber = Number(port.value);
      if (!hostText) return showError(slot, "Enter the OBS host.");
      if (!Number.isInteger(portNumber) || portNumber < 1 || portNumber > 65535) return showError(slot, "The port must be a whole number from 1 to 65535.");
      if (usePassword.checked && password.value.trim() === "") {
        return showError(slot, config.hasPassword ? "Type the OBS password again to keep it, or turn the password off." : "Enter the OBS password, or turn the password off.");
      }
      const submit = form.querySelector<HTMLButtonElement>("button[type=submit]");
      if (submit) submit.disabled = true;
      invoke("save_obs_config", { host: hostText, port: portNumber, password: usePassword.checked ? password.value : null })
        .then(() => invoke<ObsConfigView>("get_obs_config"))
        .then((next) => {
          replace(body, draw(next));
          showNotice(slot, "OBS settings saved. Korvanet reconnects with them.");
        })
        .catch((e) => {
          showError(slot, e);
          if (submit) submit.disabled = false;
        });
    });
    return form;
  };
  void fill(body, async () => draw(await invoke<ObsConfigView>("get_obs_config")));
  return card("OBS Studio", h("p", { class: "muted" }, "Deck buttons can switch scenes, toggle sources and start recording or streaming."), body, slot);
}

function inputAccessSection(): HTMLElement {
  const slot = messageSlot();
  const body = h("div");
  const draw = (status: AccessibilityStatus): HTMLElement =>
    h(
      "div",
      {},
      keyValue([
        ["Keyboard and pointer control", status.granted ? badge("Allowed", "ok") : badge("Not allowed", "warn")],
        ["Input method", status.inputBackend === "native" ? "Built-in" : status.inputBackend],
      ]),
      status.supported
        ? h(
            "div",
            { class: "row" },
            actionButton("Ask again", "secondary", slot, async () => replace(body, draw(await invoke<AccessibilityStatus>("request_accessibility_access")))),
            actionButton("Repair access", "ghost", slot, async () => replace(body, draw(await invoke<AccessibilityStatus>("repair_accessibility_access")))),
            actionButton("Open settings", "ghost", slot, () => invoke("open_accessibility_settings")),
          )
        : h("p", { class: "field-hint" }, "This computer needs no extra permission for devices to control the keyboard and pointer."),
    );
  void fill(body, async () => draw(await invoke<AccessibilityStatus>("accessibility_status")));
  return card("Input control", body, slot);
}

export const settingsScreen: Screen = {
  id: "settings",
  title: "Settings",
  icon: "settings",
  render(view) {
    const slot = messageSlot();
    replace(
      view,
      screenHeader("Settings", "How Korvanet starts and what it shares.", actionButton("Restart Korvanet", "ghost", slot, () => invoke("restart_app"))),
      slot,
      h("div", { class: "grid-2" }, autostartSection(), clipboardSection()),
      obsSection(),
      inputAccessSection(),
    );
    return () => {};
  },
};
