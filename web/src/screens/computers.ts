import { invoke } from "../bridge";
import { h, replace } from "../dom";
import type { ComputerCaptureState, ComputerLayout, ComputerLinkEntry, ComputerPlacement } from "../types";
import { actionButton, badge, card, cardWith, clearMessage, emptyState, errorBox, errorText, field, fill, loading, messageSlot, runBusy, screenHeader, showError, showNotice, toggle } from "../ui";
import type { Screen } from "./screen";

interface NearbyComputer {
  id: string;
  name: string;
  address: string;
  fingerprint: string;
}

interface Topologies {
  local: { displays?: unknown[]; monitors?: unknown[] };
  peers: Record<string, { displays?: unknown[]; monitors?: unknown[] }>;
}

// A linked computer's displays are known only once it has sent them: none known is not zero.
function displaysText(t: { displays?: unknown[]; monitors?: unknown[] } | undefined, online: boolean): string {
  if (!t) return online ? "Displays not reported yet" : "Displays unknown while offline";
  const count = (t.displays ?? t.monitors ?? []).length;
  return `${count} display${count === 1 ? "" : "s"}`;
}

// Where a placement sits beside this computer (at 0, 0 and one unit across). A placement elsewhere
// keeps its position until another side is chosen.
type Side = "right" | "left" | "above" | "below" | "other";
const SIDES: [Side, string][] = [
  ["right", "Right of this computer"],
  ["left", "Left of this computer"],
  ["above", "Above this computer"],
  ["below", "Below this computer"],
];

function sideOf(c: ComputerPlacement): Side {
  const near = (a: number, b: number) => Math.abs(a - b) < 1e-6;
  if (near(c.x, 1) && near(c.y, 0)) return "right";
  if (near(c.x, -c.width) && near(c.y, 0)) return "left";
  if (near(c.x, 0) && near(c.y, -c.height)) return "above";
  if (near(c.x, 0) && near(c.y, 1)) return "below";
  return "other";
}

function placeAt(c: ComputerPlacement, side: Side): void {
  const at: Record<Exclude<Side, "other">, [number, number]> = { right: [1, 0], left: [-c.width, 0], above: [0, -c.height], below: [0, 1] };
  if (side !== "other") [c.x, c.y] = at[side];
}

function sideSelect(c: ComputerPlacement): HTMLSelectElement {
  const current = sideOf(c);
  const select = h(
    "select",
    { "aria-label": `Where ${c.name} is` },
    current === "other" ? h("option", { value: "other" }, `At ${c.x}, ${c.y}`) : null,
    SIDES.map(([value, label]) => h("option", { value }, label)),
  );
  select.value = current;
  select.addEventListener("change", () => placeAt(c, select.value as Side));
  return select;
}

// How often the shown states are asked again while the screen is open: links come and go and
// sharing starts by itself once a linked computer is reachable.
const REFRESH_MS = 2000;

// Whether the link to the computer is up now; the placement's switch says whether the mouse goes there.
function reachabilityBadge(on: boolean): HTMLElement {
  return on ? badge("Online", "ok") : badge("Offline", "muted");
}

// An unlink the other computer could not take part in (offline, or it refused) says so with the
// words "forget it locally": removing the link on this side only is then the way out.
function offersLocalRemoval(text: string): boolean {
  return text.includes("forget it locally");
}

// The program's sentence as a line of the page: ended with a full stop when it has none.
function asSentence(text: string): string {
  return /[.!?…]$/.test(text.trimEnd()) ? text : `${text.trimEnd()}.`;
}

// A button that asks once more before it runs.
function confirmButton(label: string, confirm: string, slot: HTMLElement, work: () => Promise<unknown>): HTMLButtonElement {
  const button = h("button", { class: "btn btn-danger-ghost", type: "button" }, h("span", { class: "btn-label" }, label));
  let armed = false;
  let timer = 0;
  const disarm = () => {
    window.clearTimeout(timer);
    armed = false;
    button.classList.remove("armed");
    replace(button, h("span", { class: "btn-label" }, label));
  };
  button.addEventListener("click", () => {
    if (button.disabled) return;
    if (!armed) {
      armed = true;
      button.classList.add("armed");
      replace(button, h("span", { class: "btn-label" }, confirm));
      timer = window.setTimeout(disarm, 4000);
      return;
    }
    window.clearTimeout(timer);
    void runBusy(button, slot, work).finally(disarm);
  });
  return button;
}

export const computersScreen: Screen = {
  id: "computers",
  title: "Computer links",
  icon: "link",
  render(view) {
    const slot = messageSlot();
    const links = h("div", { class: "stack" }, loading());
    const layout = h("div", { class: "stack" }, loading());
    const sharing = h("div", { class: "stack", "data-testid": "computer-sharing" }, loading());
    const nearby = h("div");
    const address = h("input", { type: "text", placeholder: "192.168.1.20", spellcheck: "false" });
    const pin = h("input", { type: "text", inputmode: "numeric", maxlength: "6", placeholder: "123456" });
    // Shown as the other computer shows it; typed in groups (spaces, hyphens) it is accepted too.
    const code = h("input", { type: "text", maxlength: "20", placeholder: "ABCDEF123456", spellcheck: "false", autocapitalize: "characters" });
    const pairSlot = messageSlot();
    const ownCode = h("code", { class: "address" }, "…");

    // Names of the linked computers, for the lines that would otherwise show an id.
    const names = new Map<string, string>();
    // The linked computers' ids and fingerprints (lower case), which the nearby list leaves out.
    let linked = new Set<string>();
    let shownSharing = "";
    const drawSharing = (s: ComputerCaptureState) => {
      shownSharing = JSON.stringify(s);
      const sw = toggle(s.enabled, "Share this computer's mouse and keyboard with linked computers", (on) => {
        const input = sw.querySelector("input");
        if (input) input.disabled = true;
        invoke<ComputerCaptureState>(on ? "start_computer_capture" : "stop_computer_capture")
          .then(drawSharing)
          .catch((e) => {
            showError(slot, e);
            if (input) {
              input.checked = !on;
              input.disabled = false;
            }
          });
      });
      replace(sharing, sw, h("p", { class: "field-hint" }, s.activeComputerId ? `The mouse is on ${names.get(s.activeComputerId) ?? s.activeComputerId} now.` : "Move the pointer across a screen edge to reach the computer placed there."), s.error ? errorBox(s.error) : null);
    };

    const loadLinks = async () => {
      await fill(links, async () => {
        const [list, reachable] = await Promise.all([invoke<ComputerLinkEntry[]>("computer_links"), invoke<Record<string, boolean>>("computer_connection_status")]);
        linked = new Set(list.flatMap((l) => [l.id, l.fingerprint.toLowerCase()].filter(Boolean)));
        drawNearby();
        if (list.length === 0) return emptyState("No linked computers", "Link another computer running Korvanet to move the mouse between them.");
        return h(
          "ul",
          { class: "device-list" },
          list.map((link) => {
            names.set(link.id, link.name);
            const rowSlot = messageSlot();
            // Shown only once an unlink could not reach the other computer or was refused there.
            const forget = confirmButton("Forget here only", "Confirm", rowSlot, async () => {
              await invoke("unlink_computer", { id: link.id, localOnly: true }).catch((e) => {
                throw new Error(asSentence(errorText(e)));
              });
              clearMessage(pairSlot);
              await refreshAll();
            });
            forget.dataset.testid = "forget-here";
            const actions = h(
              "div",
              { class: "row" },
              confirmButton("Unlink", "Confirm unlink", rowSlot, async () => {
                try {
                  await invoke("unlink_computer", { id: link.id, localOnly: false });
                } catch (e) {
                  const text = errorText(e);
                  if (offersLocalRemoval(text)) actions.append(forget);
                  else forget.remove();
                  throw new Error(asSentence(text));
                }
                clearMessage(pairSlot);
                await refreshAll();
              }),
            );
            return h(
              "li",
              { class: "device stacked", "data-testid": "computer-link", "data-computer-id": link.id },
              h("div", { class: "device-text" }, h("div", { class: "device-name" }, link.name), h("div", { class: "device-meta" }, link.address), rowSlot),
              h("span", { "data-reachable": String(reachable[link.id] === true) }, reachabilityBadge(reachable[link.id] === true)),
              link.fingerprint ? actions : null,
            );
          }),
        );
      });
    };

    const loadLayout = async () => {
      await fill(layout, async () => {
        const [current, topologies, reachable] = await Promise.all([
          invoke<ComputerLayout>("computer_layout"),
          invoke<Topologies>("computer_display_topologies"),
          invoke<Record<string, boolean>>("computer_connection_status"),
        ]);
        const layoutSlot = messageSlot();
        layoutSlot.dataset.testid = "layout-message";
        const next: ComputerLayout = { computers: current.computers.map((c) => ({ ...c })) };
        return h(
          "div",
          {},
          h("p", { class: "muted" }, `This computer has ${displaysText(topologies.local, true).toLowerCase()}.`),
          next.computers.length === 0
            ? h("p", { class: "muted" }, "Linked computers are placed here as you link them.")
            : h(
                "ul",
                { class: "device-list" },
                next.computers.map((c) =>
                  h(
                    "li",
                    { class: "device stacked", "data-testid": "computer-placement", "data-computer-id": c.id },
                    h("div", { class: "device-text" }, h("div", { class: "device-name" }, c.name), h("div", { class: "device-meta" }, h("span", { "data-displays": "" }, displaysText(topologies.peers[c.id], reachable[c.id] === true)))),
                    sideSelect(c),
                    toggle(c.enabled, "Include in mouse sharing", (on) => {
                      c.enabled = on;
                      clearMessage(layoutSlot);
                    }),
                  ),
                ),
              ),
          next.computers.length
            ? actionButton("Save arrangement", "primary", layoutSlot, async () => {
                await invoke<ComputerLayout>("save_computer_layout", { next });
                showNotice(layoutSlot, "Arrangement saved and shared with the linked computers.");
              })
            : null,
          layoutSlot,
        );
      });
    };

    // Brings the badges, display counts and the sharing switch up to date in place, leaving the
    // arrangement being edited and the forms as they are.
    const refreshStates = async () => {
      const [status, reachable, topologies] = await Promise.all([
        invoke<ComputerCaptureState>("computer_capture_status"),
        invoke<Record<string, boolean>>("computer_connection_status"),
        invoke<Topologies>("computer_display_topologies"),
      ]);
      const input = sharing.querySelector<HTMLInputElement>("input");
      if (JSON.stringify(status) !== shownSharing && !(input && input.disabled)) drawSharing(status);
      let changed = false;
      for (const row of links.querySelectorAll<HTMLElement>("[data-testid=computer-link]")) {
        const id = row.dataset.computerId ?? "";
        const slotOf = row.querySelector<HTMLElement>("[data-reachable]");
        const on = reachable[id] === true;
        if (slotOf && slotOf.dataset.reachable !== String(on)) {
          slotOf.dataset.reachable = String(on);
          replace(slotOf, reachabilityBadge(on));
          // What was said about the computer before (it was offline, the arrangement was saved)
          // no longer holds once it went or came back.
          const rowSlot = row.querySelector<HTMLElement>(".device-text .message");
          if (rowSlot) clearMessage(rowSlot);
          row.querySelector("[data-testid=forget-here]")?.remove();
          changed = true;
        }
      }
      if (changed) {
        const layoutSlot = layout.querySelector<HTMLElement>("[data-testid=layout-message]");
        if (layoutSlot) clearMessage(layoutSlot);
      }
      for (const row of layout.querySelectorAll<HTMLElement>("[data-testid=computer-placement]")) {
        const count = row.querySelector<HTMLElement>("[data-displays]");
        const id = row.dataset.computerId ?? "";
        const text = displaysText(topologies.peers[id], reachable[id] === true);
        if (count && count.textContent !== text) count.textContent = text;
      }
    };

    const refreshAll = async () => {
      await Promise.all([
        loadLinks(),
        loadLayout(),
        invoke<ComputerCaptureState>("computer_capture_status").then(drawSharing).catch((e) => replace(sharing, errorBox(e))),
      ]);
    };

    const pairForm = h(
      "form",
      { class: "form", novalidate: true },
      h("div", { class: "form-row" }, field("Address", address), field("PIN", pin), field("Security code", code)),
      h("div", { class: "row" }, h("button", { class: "btn btn-primary", type: "submit" }, h("span", { class: "btn-label" }, "Link computer"))),
      pairSlot,
    );
    pairForm.addEventListener("submit", (event) => {
      event.preventDefault();
      const submit = pairForm.querySelector<HTMLButtonElement>("button[type=submit]");
      if (!submit) return;
      void runBusy(submit, pairSlot, async () => {
        if (!address.value.trim()) throw new Error("Enter the other computer's address.");
        if (!/^\d{6}$/.test(pin.value.trim())) throw new Error("The PIN has six digits.");
        if (!code.value.trim()) throw new Error("Enter the security code shown on the other computer.");
        pairSlot.className = "message waiting";
        replace(pairSlot, h("span", { class: "spinner" }), h("span", {}, `Reaching ${address.value.trim()}, checking its security code and confirming the PIN. This takes a few seconds on a slow network.`));
        const made = await invoke<ComputerLinkEntry>("pair_computer", { address: address.value.trim(), pin: pin.value.trim(), securityCode: code.value.trim().replace(/\s+/g, "") });
        showNotice(pairSlot, `Linked with ${made.name}.`);
        address.value = "";
        pin.value = "";
        code.value = "";
        await refreshAll();
      });
    });

    const findSlot = messageSlot();
    // The last browse's computers, shown without those linked meanwhile; asked again while shown,
    // so a computer that went away leaves the list.
    let found: NearbyComputer[] | null = null;
    let nearbyTimer = 0;
    const NEARBY_REFRESH_MS = 15000;
    const drawNearby = () => {
      if (!found) return;
      const open = found.filter((c) => !linked.has(c.id) && !linked.has(c.fingerprint.toLowerCase()));
      replace(
        nearby,
        open.length
          ? h("ul", { class: "device-list" }, open.map((c) => h("li", { class: "device", "data-testid": "nearby-computer" }, h("div", { class: "device-text" }, h("div", { class: "device-name" }, c.name), h("div", { class: "device-meta" }, c.address)), h("button", { class: "btn btn-ghost", type: "button", onclick: () => { address.value = c.address; pin.focus(); } }, "Use"))))
          : h("p", { class: "muted" }, found.length ? "Every computer found nearby is linked already. Type another one's address below." : "No other computer found. Type its address below."),
      );
    };
    const browseAgain = () => {
      window.clearTimeout(nearbyTimer);
      nearbyTimer = window.setTimeout(() => {
        invoke<NearbyComputer[]>("discover_nearby_computers")
          .then((list) => {
            if (!alive) return;
            found = list;
            drawNearby();
          })
          .catch(() => undefined)
          .finally(() => alive && found && browseAgain());
      }, NEARBY_REFRESH_MS);
    };
    const drawFull = () => {
      replace(
        view,
        screenHeader("Computer links", "Move one mouse and keyboard across several computers running Korvanet."),
        slot,
        card("Mouse and keyboard sharing", sharing),
        h("div", { class: "grid-2" }, card("Linked computers", links), card("Arrangement", layout)),
        cardWith(
          "Link another computer",
          actionButton("Find nearby", "secondary", findSlot, async () => {
            window.clearTimeout(nearbyTimer);
            replace(nearby, loading("Looking for computers on this network…"));
            try {
              found = await invoke<NearbyComputer[]>("discover_nearby_computers");
              drawNearby();
              browseAgain();
            } catch (e) {
              found = null;
              replace(nearby);
              throw e;
            }
          }),
          h("p", { class: "muted", "data-testid": "link-instructions" }, "On the other computer, open Pair a device and select Show pairing code. Then type here the address, PIN and security code it shows. This computer's security code is ", ownCode, "."),
          findSlot,
          nearby,
          pairForm,
        ),
        card(
          "Reset",
          h("p", { class: "muted" }, "Forget every linked computer on this computer and stop sharing the mouse."),
          (() => {
            const s = messageSlot();
            return h("div", {}, confirmButton("Reset computer links", "Confirm reset", s, async () => {
              await invoke("reset_computer_pairings");
              clearMessage(pairSlot);
              showNotice(s, "All computer links were removed.");
              await refreshAll();
            }), s);
          })(),
        ),
      );
      void invoke<string>("pairing_security_code").then((c) => (ownCode.textContent = c)).catch(() => (ownCode.textContent = "unavailable"));
      void refreshAll();
      const tick = () => {
        timer = window.setTimeout(() => {
          refreshStates()
            .catch(() => undefined)
            .finally(() => alive && tick());
        }, REFRESH_MS);
      };
      tick();
    };

    let alive = true;
    let timer = 0;
    drawFull();
    return () => {
      alive = false;
      window.clearTimeout(timer);
      window.clearTimeout(nearbyTimer);
    };
  },
};
