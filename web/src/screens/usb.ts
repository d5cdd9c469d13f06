import { invoke } from "../bridge";
import { h, replace } from "../dom";
import type { UsbConnectionStatus } from "../types";
import { actionButton, badge, card, errorBox, keyValue, loading, messageSlot, screenHeader, showError, showNotice } from "../ui";
import type { Screen } from "./screen";

export const usbScreen: Screen = {
  id: "usb",
  title: "USB",
  icon: "usb",
  render(view) {
    const slot = messageSlot();
    const ios = h("div", { class: "stack" }, loading());
    const android = h("div", { class: "stack" }, loading());
    let alive = true;
    const refresh = async () => {
      try {
        const s = await invoke<UsbConnectionStatus>("usb_connection_status");
        if (!alive) return;
        const iosSlot = messageSlot();
        replace(
          ios,
          keyValue([
            ["Apple device service", s.iosBackendAvailable ? badge("Available", "ok") : badge("Not installed", "warn")],
            ["Devices plugged in", String(s.iosDevices)],
            ["Active connections", String(s.iosActiveConnections)],
          ]),
          s.iosLastError ? errorBox(s.iosLastError) : null,
          s.iosBackendAvailable
            ? null
            : h("div", {}, h("p", { class: "muted" }, "iPhones and iPads connect over USB through Apple's device service, which comes with the Apple Devices app."), actionButton("Get Apple Devices", "secondary", iosSlot, () => invoke("open_apple_devices_store")), iosSlot),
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
