import { invoke } from "../bridge";
import { h, icon, replace } from "../dom";
import { hasLiveState, liveState, onLinkStatus, onLive, serverEndpoint } from "../live";
import { qrSvg } from "../qr";
import type { Device, PairingInfo } from "../types";
import { actionButton, card, errorBox, loading, messageSlot, screenHeader, showError, showNotice, toast } from "../ui";
import { phones } from "./overview";
import type { Screen } from "./screen";

function remaining(expiresAt: string): number {
  const end = Date.parse(expiresAt);
  return Number.isNaN(end) ? 0 : Math.max(0, Math.floor((end - Date.now()) / 1000));
}

// An address only this computer can open (a phone scanning it would reach itself).
function isLoopbackUrl(url: string): boolean {
  let host: string;
  try {
    host = new URL(url).hostname;
  } catch {
    return false;
  }
  return host === "localhost" || host === "[::1]" || host === "::1" || /^127\./.test(host);
}

export const pairingScreen: Screen = {
  id: "pairing",
  title: "Pair a device",
  icon: "pair",
  render(view, navigate) {
    const slot = messageSlot();
    const pinArea = h("div", { class: "pin-area" }, loading("Looking for an open pairing window…"));
    const addresses = h("div", { class: "stack" }, loading());
    const securityCode = h("div", {}, loading());
    let pairing: PairingInfo | null = null;
    let tick = 0;
    let poll = 0;
    // Devices already paired; filled from the first full state so that only later ones count as new.
    let known: Set<string> | null = hasLiveState() ? new Set(phones(liveState()).map((d) => d.id)) : null;
    // Answers of pairing_status that were asked before a newer request are dropped.
    let requestSeq = 0;

    const drawIdle = (expired: boolean) => {
      replace(
        pinArea,
        h(
          "div",
          { class: "pin-idle" },
          h("div", { class: "pin-idle-icon" }, icon("pair", 40)),
          h("p", { class: "lead" }, expired ? "That pairing code has expired." : "Show a pairing code to pair a phone or tablet."),
          h("p", { class: "muted" }, "Open the Korvanet app on the device, choose this computer and type the six-digit PIN shown here. A code works for five minutes."),
          actionButton("Show pairing code", "primary", slot, startPairing, { "data-testid": "start-pairing" }),
        ),
      );
    };

    const drawPin = (info: PairingInfo) => {
      const countdown = h("span", { class: "countdown", "data-testid": "countdown" });
      const bar = h("div", { class: "bar-fill" });
      let shown = -1;
      const update = () => {
        const left = remaining(info.expiresAt);
        // Only what changed is touched: an unchanged second repaints nothing.
        if (left !== shown) {
          shown = left;
          countdown.textContent = `${Math.floor(left / 60)}:${String(left % 60).padStart(2, "0")}`;
          bar.style.transform = `scaleX(${Math.min(1, left / 300).toFixed(4)})`;
          bar.classList.toggle("low", left < 60);
        }
        if (left === 0) {
          pairing = null;
          drawIdle(true);
          return;
        }
        // One timer, woken just after the next whole second of the expiry, so the figure changes
        // when the second does and never skips or repeats one.
        const end = Date.parse(info.expiresAt);
        tick = window.setTimeout(update, ((end - Date.now()) % 1000) + 20);
      };
      const digits = info.pin.split("");
      const reachable = !isLoopbackUrl(info.pairUrl);
      const qr = reachable ? qrSvg(info.pairUrl) : null;
      replace(
        pinArea,
        h(
          "div",
          { class: "pin-open" },
          h(
            "div",
            { class: "pin-main" },
            h("div", { class: "pin-label" }, "Pairing PIN"),
            h(
              "div",
              { class: "pin", "data-testid": "pairing-pin", "aria-label": `PIN ${digits.join(" ")}` },
              digits.map((d, i) => h("span", { class: i === 2 ? "pin-digit gap" : "pin-digit" }, d)),
            ),
            // The two change every second: boxes of fixed size, so a change lays out and paints
            // nothing outside them.
            h("div", { class: "expiry" }, icon("clock", 16), h("span", {}, "Expires in "), countdown),
            h("div", { class: "bar expiry-bar" }, bar),
            h("p", { class: "muted" }, `Pairing with ${info.desktopName}.`),
            h(
              "div",
              { class: "row" },
              actionButton("New PIN", "secondary", slot, startPairing),
              actionButton("Cancel", "ghost", slot, async () => {
                await invoke("cancel_pairing");
                pairing = null;
                window.clearTimeout(tick);
                drawIdle(false);
              }, { "data-testid": "cancel-pairing" }),
            ),
          ),
          h(
            "div",
            { class: "pin-side" },
            reachable
              ? [
                  qr ? h("div", { class: "qr", title: info.pairUrl }, qr) : null,
                  h("div", { class: "pin-label" }, "Pairing address"),
                  h("code", { class: "address", "data-testid": "pair-url" }, info.pairUrl),
                ]
              : h(
                  "div",
                  { class: "no-qr", "data-testid": "no-network-address" },
                  icon("alert", 20),
                  h("p", { class: "no-qr-title" }, "No code to scan"),
                  h("p", { class: "muted" }, "This computer has no network address a phone can reach, so a scanned code would not work. Connect it to Wi-Fi or a network cable, or connect the phone with a USB cable and type the PIN."),
                ),
          ),
        ),
      );
      window.clearTimeout(tick);
      update();
    };

    async function startPairing(): Promise<void> {
      const seq = ++requestSeq;
      const info = await invoke<PairingInfo>("start_pairing");
      if (seq !== requestSeq) return;
      pairing = info;
      drawPin(info);
    }

    const refresh = async () => {
      const seq = ++requestSeq;
      try {
        const info = await invoke<PairingInfo | null>("pairing_status");
        if (seq !== requestSeq) return;
        if (info && (!pairing || pairing.id !== info.id)) {
          pairing = info;
          drawPin(info);
        } else if (!info && pairing) {
          pairing = null;
          window.clearTimeout(tick);
          drawIdle(false);
        } else if (!info && !pinArea.querySelector(".pin-idle")) {
          drawIdle(false);
        }
      } catch (e) {
        if (seq !== requestSeq) return;
        showError(slot, e);
        if (!pairing) drawIdle(false);
      }
    };

    const stopLive = onLive((state, changed) => {
      if (!changed.has("devices")) return;
      const before = known;
      known = new Set(phones(state).map((d) => d.id));
      const fresh = before ? phones(state).filter((d: Device) => !before.has(d.id)) : [];
      if (fresh.length) {
        const names = fresh.map((d) => d.name).join(", ");
        toast(`Paired with ${names}`);
        showNotice(slot, `${names} ${fresh.length === 1 ? "is" : "are"} paired and can connect now.`);
        void refresh();
      }
    });

    const banner = h("div");
    const stopStatus = onLinkStatus((status) =>
      replace(
        banner,
        status === "closed"
          ? h("div", { class: "banner" }, icon("alert", 18), h("span", {}, "The connection services are not running, so devices cannot reach this computer yet."), h("button", { class: "btn btn-secondary", type: "button", onclick: () => navigate("setup") }, "Open setup"))
          : null,
      ),
    );
    replace(
      view,
      screenHeader("Pair a device", "Connect a phone or tablet to this computer with a six-digit PIN."),
      banner,
      slot,
      h("section", { class: "card card-hero" }, pinArea),
      h(
        "div",
        { class: "grid-2" },
        card("Addresses to type on the device", h("p", { class: "muted" }, "If the device does not find this computer by itself, enter one of these addresses."), addresses),
        card("Security code", h("p", { class: "muted" }, "Another computer asks for this code when you link it to this one."), securityCode),
      ),
    );

    void refresh();
    poll = window.setInterval(() => void refresh(), 4000);
    void serverEndpoint()
      .then((ep) => {
        const port = new URL(ep.baseUrl).port || "4177";
        replace(
          addresses,
          ep.lanAddresses.length
            ? h("ul", { class: "address-list", "data-testid": "lan-addresses" }, ep.lanAddresses.map((a) => h("li", {}, h("code", { class: "address" }, a.includes(":") && !a.startsWith("[") ? `[${a}]:${port}` : `${a}:${port}`))))
            : h("p", { class: "muted" }, "No network address found. Connect this computer to Wi-Fi or a network cable, or use a USB cable."),
          h("p", { class: "field-hint" }, `Desktop name: ${ep.desktopName}`),
        );
      })
      .catch((e) => replace(addresses, errorBox(e)));
    void invoke<string>("pairing_security_code")
      .then((code) => replace(securityCode, h("div", { class: "security-code", "data-testid": "security-code" }, code)))
      .catch((e) => replace(securityCode, errorBox(e)));

    return () => {
      window.clearTimeout(tick);
      window.clearInterval(poll);
      stopLive();
      stopStatus();
    };
  },
};
