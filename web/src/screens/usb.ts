import { invoke } from "../bridge";
import { h, replace } from "../dom";
import type { UsbConnectionStatus } from "../types";
import { actionButton, badge, card, errorBox, keyValue, loading, messageSlot, screenHeader, showError, showNotice } from "../ui";
import type { Screen } from "./screen";

// The answer of a service that is not there at all.
const IOS_ABSENT = /^device socket io failed$/;

export const usbScreen: Screen = {
  id: "usb",
  title: "USB",
  icon: "usb",
  render(view) {
    const slot = messageSlot();
    const ios = h("div", { class: "stack" }, loading());
    const android = h("div", { class: "stack" }, loading());
    let alive = true;
    // Asked again every few seconds; an unchanged answer draws nothing (and keeps the lines below
    // the buttons).
    let shown = "";
    const refresh = async () => {
      try {
        const s = await invoke<UsbConnectionStatus>("usb_connection_status");
        if (!alive) return;
        const key = JSON.stringify(s);
        if (key === shown) return;
        shown = key;
        const iosSlot = messageSlot();
        replace(
          ios,
          keyValue([
            ["Apple device service", s.iosBackendAvailable ? badge("Available", "ok") : badge("Not found", "warn")],
            ["Devices plugged in", s.iosBackendAvailable ? String(s.iosDevices) : "—"],
            ["Active connections", String(s.iosActiveConnections)],
          ]),
          // Without the service its failed connection is the expected state, not an error to show;
          // advice of its own (a check that timed out) is shown as a hint.
          s.iosBackendAvailable
            ? s.iosLastError
              ? errorBox(s.iosLastError)
              : null
            : h(
                "div",
                { class: "stack", "data-testid": "apple-service-missing" },
                h("p", { class: "muted" }, "Apple's device service is not running on this computer. iPhones and iPads connect over USB through it; it comes with the Apple Devices app. Wi-Fi connections work without it."),
                s.iosLastError && !IOS_ABSENT.test(s.iosLastError) ? h("p", { class: "field-hint" }, s.iosLastError) : null,
                h("div", { class: "row" }, actionButton("Get Apple Devices", "secondary", iosSlot, () => invoke("open_apple_devices_store"))),
                iosSlot,
              ),
        );
        const androidSlot = messageSlot();
        replace(
          android,
          keyValue([["Active connections", String(s.androidActiveConnections)]]),
          s.androidLastError ? errorBox(s.androidLastError) : null,
          h("p", { class: "muted" }, "Android devices need the USB accessory driver once. Plug the device in and unlock it first."),
          actionButton("Set up Android USB", "secondary", androidSlot, async () => showNotice(androidSlot, await invoke<string>("setup_android_usb"))),
          androidSlot,
        );
      } catch (e) {
        if (alive) {
          showError(slot, e);
          shown = "";
          replace(ios);
          replace(android);
        }
      }
    };
    replace(view, screenHeader("USB", "Connect a phone or tablet with a cable for the lowest delay.", actionButton("Refresh", "secondary", slot, refresh)), slot, h("div", { class: "grid-2" }, card("iPhone and iPad", ios), card("Android", android)));
    void refresh();
    const timer = window.setInterval(() => void refresh(), 5000);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  },
};
