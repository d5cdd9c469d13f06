import { invoke } from "../bridge";
import { h, replace } from "../dom";
import type { ComputerCaptureState, ComputerLayout, ComputerLinkEntry } from "../types";
import { actionButton, badge, card, cardWith, emptyState, errorBox, errorText, field, fill, loading, messageSlot, runBusy, screenHeader, showError, showNotice, toggle } from "../ui";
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

function displayCount(t: { displays?: unknown[]; monitors?: unknown[] } | undefined): number {
  if (!t) return 0;
  return (t.displays ?? t.monitors ?? []).length;
}

// A button that asks once more before it runs.
function confirmButton(label: string, confirm: string, slot: HTMLElement, work: () => Promise<unknown>): HTMLButtonElement {
  const button = h("button", { class: "btn btn-danger-ghost", type: "button" }, h("span", { class: "btn-label" }, label));
  let armed = false;
  button.addEventListener("click", () => {
    if (button.disabled) return;
    if (!armed) {
      armed = true;
      button.classList.add("armed");
      replace(button, h("span", { class: "btn-label" }, confirm));
      window.setTimeout(() => {
        armed = false;
        button.classList.remove("armed");
        replace(button, h("span", { class: "btn-label" }, label));
      }, 4000);
      return;
    }
    void runBusy(button, slot, work);
  });
  return button;
}

// The program's answer to a command of a part it does not run.
const NOT_MANAGED = /^state `\w+` not managed for command `\w+`$/;
// What a build without cursor sharing answers once the link states are managed.
const NOT_BUILT = / is not available in this build of Korvanet$/;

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
    // Room for the grouped forms ("ABCD-EF12 3456") pairing accepts as well as the bare 12 characters.
    const code = h("input", { type: "text", maxlength: "20", placeholder: "ABCD-EF12 3456", spellcheck: "false" });
    const pairSlot = messageSlot();
    const ownCode = h("code", { class: "address" }, "…");

    const drawSharing = (s: ComputerCaptureState) => {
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
      replace(sharing, sw, h("p", { class: "field-hint" }, s.activeComputerId ? `The mouse is on ${s.activeComputerId} now.` : "Move the pointer across a screen edge to reach the computer placed there."), s.error ? errorBox(s.error) : null);
    };

    const loadLinks = async () => {
      await fill(links, async () => {
        const [list, reachable] = await Promise.all([invoke<ComputerLinkEntry[]>("computer_links"), invoke<Record<string, boolean>>("computer_connection_status")]);
        if (list.length === 0) return emptyState("No linked computers", "Link another computer running Korvanet to move the mouse between them.");
        return h(
          "ul",
          { class: "device-list" },
          list.map((link) => {
            const rowSlot = messageSlot();
            return h(
              "li",
              { class: "device" },
              h("div", { class: "device-text" }, h("div", { class: "device-name" }, link.name), h("div", { class: "device-meta" }, link.address), rowSlot),
              reachable[link.id] ? badge("Reachable", "ok") : badge("Not reachable", "muted"),
              link.fingerprint
                ? h(
                    "div",
                    { class: "row" },
                    confirmButton("Unlink", "Confirm unlink", rowSlot, async () => {
                      await invoke("unlink_computer", { id: link.id, localOnly: false });
                      await refreshAll();
                    }),
                    confirmButton("Forget here only", "Confirm", rowSlot, async () => {
                      await invoke("unlink_computer", { id: link.id, localOnly: true });
                      await refreshAll();
                    }),
                  )
                : null,
            );
          }),
        );
      });
    };

    const loadLayout = async () => {
      await fill(layout, async () => {
        const [current, topologies] = await Promise.all([invoke<ComputerLayout>("computer_layout"), invoke<Topologies>("computer_display_topologies")]);
        const layoutSlot = messageSlot();
        const next: ComputerLayout = { computers: current.computers.map((c) => ({ ...c })) };
        return h(
          "div",
          {},
          h("p", { class: "muted" }, `This computer has ${displayCount(topologies.local)} display${displayCount(topologies.local) === 1 ? "" : "s"}.`),
          next.computers.length === 0
            ? h("p", { class: "muted" }, "Linked computers are placed here as you link them.")
            : h(
                "ul",
                { class: "device-list" },
                next.computers.map((c) =>
                  h(
                    "li",
                    { class: "device" },
                    h("div", { class: "device-text" }, h("div", { class: "device-name" }, c.name), h("div", { class: "device-meta" }, `${displayCount(topologies.peers[c.id])} displays · at ${c.x}, ${c.y}`)),
                    toggle(c.enabled, "Reachable by the mouse", (on) => (c.enabled = on)),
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
        const linked = await invoke<ComputerLinkEntry>("pair_computer", { address: address.value.trim(), pin: pin.value.trim(), securityCode: code.value.trim().replace(/\s+/g, "") });
        showNotice(pairSlot, `Linked with ${linked.name}.`);
        pin.value = "";
        code.value = "";
        await refreshAll();
      });
    });

    const findSlot = messageSlot();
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
            replace(nearby, loading("Looking for computers on this network…"));
            try {
              const found = await invoke<NearbyComputer[]>("discover_nearby_computers");
              replace(
                nearby,
                found.length
                  ? h("ul", { class: "device-list" }, found.map((c) => h("li", { class: "device" }, h("div", { class: "device-text" }, h("div", { class: "device-name" }, c.name), h("div", { class: "device-meta" }, c.address)), h("button", { class: "btn btn-ghost", type: "button", onclick: () => { address.value = c.address; pin.focus(); } }, "Use"))))
                  : h("p", { class: "muted" }, "No other computer found. Type its address below."),
              );
            } catch (e) {
              replace(nearby);
              throw e;
            }
          }),
          h("p", { class: "muted" }, "On the other computer, open Pair a device and type its address, PIN and security code here. This computer's security code is ", ownCode, "."),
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
              showNotice(s, "All computer links were removed.");
              await refreshAll();
            }), s);
          })(),
        ),
      );
      void invoke<string>("pairing_security_code").then((c) => (ownCode.textContent = c)).catch(() => (ownCode.textContent = "unavailable"));
      void refreshAll();
    };

    // Until this build of the program manages computer links, the screen says the feature is on
    // its way and offers nothing to press.
    const drawComing = () =>
      replace(
        view,
        screenHeader("Computer links", "Move one mouse and keyboard across several computers running Korvanet."),
        h(
          "section",
          { class: "card", "data-testid": "computers-coming" },
          emptyState(
            "Computer links are coming",
            "Moving one mouse and keyboard across several computers arrives in a later version of Korvanet. Phones and tablets work as before.",
          ),
        ),
      );

    let alive = true;
    replace(view, screenHeader("Computer links", "Move one mouse and keyboard across several computers running Korvanet."), h("section", { class: "card" }, loading()));
    invoke<ComputerCaptureState>("computer_capture_status").then(
      () => alive && drawFull(),
      (e) => alive && (NOT_MANAGED.test(errorText(e)) || NOT_BUILT.test(errorText(e)) ? drawComing() : drawFull()),
    );
    return () => {
      alive = false;
    };
  },
};
