import { h, icon, replace } from "./dom";
import { connect, onLinkStatus } from "./live";
import { overviewScreen } from "./screens/overview";
import { pairingScreen } from "./screens/pairing";
import { devicesScreen } from "./screens/devices";
import { deckScreen } from "./screens/deck";
import { setupScreen } from "./screens/setup";
import { settingsScreen } from "./screens/settings";
import { screenCameraScreen } from "./screens/screen_camera";
import { usbScreen } from "./screens/usb";
import { computersScreen } from "./screens/computers";
import { updatesScreen } from "./screens/updates";
import type { Screen } from "./screens/screen";

const groups: { title: string; screens: Screen[] }[] = [
  { title: "", screens: [overviewScreen, pairingScreen, devicesScreen, deckScreen] },
  { title: "Features", screens: [screenCameraScreen, usbScreen, computersScreen] },
  { title: "Desktop", screens: [setupScreen, settingsScreen, updatesScreen] },
];
const screens = groups.flatMap((g) => g.screens);

let current: { id: string; cleanup: () => void } | null = null;

function show(id: string, content: HTMLElement, nav: HTMLElement): void {
  const screen = screens.find((s) => s.id === id) ?? screens[0];
  current?.cleanup();
  for (const item of nav.querySelectorAll<HTMLElement>("[data-nav]")) {
    const active = item.dataset.nav === screen.id;
    item.classList.toggle("active", active);
    if (active) item.setAttribute("aria-current", "page");
    else item.removeAttribute("aria-current");
  }
  const view = h("div", { class: "screen", "data-screen": screen.id });
  replace(content, view);
  content.scrollTop = 0;
  current = { id: screen.id, cleanup: screen.render(view, (next) => go(next)) };
  // The address names the screen, so a load of the same address (the shell's, after its web
  // process ended) comes back to it. Replaced, not pushed: the page keeps no history to go back in.
  history.replaceState(null, "", `#${screen.id}`);
}

// The screen the address names ("#pairing"); empty for none.
function screenInAddress(): string {
  return location.hash.slice(1);
}

let go: (id: string) => void = () => {};

function start(): void {
  const root = document.getElementById("app");
  if (!root) return;
  const content = h("main", { class: "content", id: "content" });
  const linkDot = h("span", { class: "dot" });
  const linkText = h("span", {}, "Connecting…");
  const nav = h(
    "nav",
    { class: "sidebar", "aria-label": "Sections" },
    h(
      "div",
      { class: "brand" },
      h("img", { class: "brand-logo", src: "/korvanet-logo.png", width: 30, height: 30, alt: "", "data-testid": "brand-logo" }),
      h("span", { class: "brand-name" }, "Korvanet"),
    ),
    groups.map((group) => [
      group.title ? h("div", { class: "nav-group" }, group.title) : null,
      group.screens.map((screen) =>
        h(
          "button",
          { class: "nav-item", type: "button", "data-nav": screen.id, onclick: () => go(screen.id) },
          icon(screen.icon),
          h("span", {}, screen.title),
        ),
      ),
    ]),
    h("div", { class: "sidebar-foot", id: "link-status" }, linkDot, linkText),
  );
  go = (id) => show(id, content, nav);
  replace(root, h("div", { class: "layout" }, nav, content));
  onLinkStatus((status, detail) => {
    linkDot.className = `dot dot-${status}`;
    linkText.textContent =
      status === "open" ? "Live" : status === "connecting" ? "Connecting…" : status === "revoked" ? "Session revoked" : "Offline";
    linkText.title = detail;
  });
  go(screenInAddress() || "overview");
  void connect();
}

start();
