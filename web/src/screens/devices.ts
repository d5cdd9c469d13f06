import { invoke } from "../bridge";
import { h, replace } from "../dom";
import { hasLiveState, liveState, liveUnavailable, onLinkStatus, onLive } from "../live";
import type { Device, LiveState } from "../types";
import { badge, card, emptyState, formatTime, loading, messageSlot, runBusy, screenHeader, showError, toast } from "../ui";
import { phones, platformName } from "./overview";
import type { Screen } from "./screen";

export const devicesScreen: Screen = {
  id: "devices",
  title: "Devices",
  icon: "devices",
  render(view, navigate) {
    const slot = messageSlot();
    const list = h("div");
    const revoking = new Set<string>();

    const revokeButton = (d: Device): HTMLButtonElement => {
      const button = h("button", { class: "btn btn-danger-ghost", type: "button", "data-testid": "revoke" }, h("span", { class: "btn-label" }, "Revoke"));
      let armed = false;
      let disarm = 0;
      button.addEventListener("click", () => {
        if (button.disabled) return;
        if (!armed) {
          armed = true;
          button.classList.add("armed");
          replace(button, h("span", { class: "btn-label" }, "Confirm revoke"));
          disarm = window.setTimeout(() => {
            armed = false;
            button.classList.remove("armed");
            replace(button, h("span", { class: "btn-label" }, "Revoke"));
          }, 4000);
          return;
        }
        window.clearTimeout(disarm);
        revoking.add(d.id);
        void runBusy(button, slot, async () => {
          try {
            const revoked = await invoke<boolean>("revoke_device", { deviceId: d.id });
            if (revoked) toast(`${d.name} can no longer connect.`);
            else showError(slot, `${d.name} was already removed.`);
          } finally {
            revoking.delete(d.id);
          }
        });
      });
      return button;
    };

    const draw = (state: LiveState) => {
      const devices = phones(state);
      if (devices.length === 0) {
        replace(
          list,
          emptyState(
            "No paired devices",
            "Devices you pair appear here. You can revoke a device at any time; it then has to pair again.",
            h("button", { class: "btn btn-primary", type: "button", onclick: () => navigate("pairing") }, "Pair a device"),
          ),
        );
        return;
      }
      replace(
        list,
        h(
          "table",
          { class: "table", "data-testid": "device-table" },
          h("thead", {}, h("tr", {}, h("th", {}, "Device"), h("th", {}, "Status"), h("th", {}, "Paired"), h("th", {}, "Last seen"), h("th", {}))),
          h(
            "tbody",
            {},
            devices.map((d) =>
              h(
                "tr",
                { "data-device-id": d.id, "data-device-name": d.name },
                h("td", {}, h("div", { class: "device-name" }, d.name || "Unnamed device"), h("div", { class: "device-meta" }, platformName(d.platform))),
                h("td", {}, d.isConnected ? badge(d.connectionType === "usb" ? "Connected · USB" : d.connectionType === "both" ? "Connected · Wi-Fi + USB" : "Connected", "ok") : badge("Offline", "muted")),
                h("td", { class: "muted" }, formatTime(d.pairedAt)),
                h("td", { class: "muted" }, formatTime(d.lastSeenAt)),
                h("td", { class: "cell-actions" }, revoking.has(d.id) ? loading("Revoking…") : revokeButton(d)),
              ),
            ),
          ),
        ),
      );
    };
    const stopLive = onLive((state, changed) => {
      if (changed.has("devices")) draw(state);
    });
    const stopStatus = onLinkStatus(() => {
      if (!hasLiveState()) {
        if (!liveUnavailable()) replace(list, loading("Loading devices…"));
        else replace(list, emptyState("Devices are not available", "The connection services are not running yet.", h("button", { class: "btn btn-secondary", type: "button", onclick: () => navigate("setup") }, "Open setup")));
      }
    });
    replace(view, screenHeader("Devices", "Phones, tablets and computers paired with this computer."), slot, card("Paired devices", list));
    if (hasLiveState()) draw(liveState());
    return () => {
      stopLive();
      stopStatus();
    };
  },
};
