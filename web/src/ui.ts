// Shared pieces of every screen: cards, buttons that show their own work and errors, toggles,
// fields and the toast line.
import { h, icon, replace, Child } from "./dom";

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message || "Something went wrong.";
  return String(e);
}

export function card(title: string, ...children: Child[]): HTMLElement {
  return h("section", { class: "card" }, h("h2", { class: "card-title" }, title), ...children);
}

export function cardWith(title: string, aside: Child, ...children: Child[]): HTMLElement {
  return h(
    "section",
    { class: "card" },
    h("div", { class: "card-head" }, h("h2", { class: "card-title" }, title), aside),
    ...children,
  );
}

export function screenHeader(title: string, subtitle: string, ...actions: Child[]): HTMLElement {
  return h(
    "header",
    { class: "screen-header" },
    h("div", {}, h("h1", {}, title), h("p", { class: "subtitle" }, subtitle)),
    h("div", { class: "header-actions" }, ...actions),
  );
}

// An error or notice line shown where the action happened.
export function messageSlot(): HTMLElement {
  return h("div", { class: "message", role: "status", "aria-live": "polite" });
}

export function showError(slot: HTMLElement, e: unknown): void {
  slot.className = "message error";
  replace(slot, icon("alert", 16), h("span", {}, errorText(e)));
}

export function showNotice(slot: HTMLElement, text: string): void {
  slot.className = "message notice";
  replace(slot, icon("check", 16), h("span", {}, text));
}

// An error line made in place, for content that could not be loaded.
export function errorBox(e: unknown): HTMLElement {
  return h("div", { class: "message error", role: "alert" }, icon("alert", 16), h("span", {}, errorText(e)));
}

export function clearMessage(slot: HTMLElement): void {
  slot.className = "message";
  replace(slot);
}

export type ButtonKind = "primary" | "secondary" | "danger" | "ghost";

// A button that runs `work`, shows a spinner and stays disabled meanwhile, and reports a failure
// in `slot` (the nearest message line) instead of losing it.
export function actionButton(
  label: Child,
  kind: ButtonKind,
  slot: HTMLElement | null,
  work: () => Promise<unknown>,
  attrs: Record<string, string> = {},
): HTMLButtonElement {
  const button = h("button", { class: `btn btn-${kind}`, type: "button", ...attrs }, h("span", { class: "btn-label" }, label));
  button.addEventListener("click", () => {
    if (button.disabled) return;
    void runBusy(button, slot, work);
  });
  return button;
}

export async function runBusy(button: HTMLButtonElement, slot: HTMLElement | null, work: () => Promise<unknown>): Promise<void> {
  button.disabled = true;
  button.classList.add("busy");
  if (slot) clearMessage(slot);
  try {
    await work();
  } catch (e) {
    if (slot) showError(slot, e);
    else toast(errorText(e), true);
  } finally {
    button.disabled = false;
    button.classList.remove("busy");
  }
}

export function toggle(checked: boolean, label: string, onChange: (on: boolean) => void, attrs: Record<string, string> = {}): HTMLLabelElement {
  const input = h("input", { type: "checkbox", role: "switch", ...attrs });
  input.checked = checked;
  input.addEventListener("change", () => onChange(input.checked));
  return h("label", { class: "switch" }, input, h("span", { class: "switch-track" }, h("span", { class: "switch-thumb" })), h("span", { class: "switch-label" }, label));
}

export function field(label: string, control: HTMLElement, hint?: string): HTMLElement {
  return h("label", { class: "field" }, h("span", { class: "field-label" }, label), control, hint ? h("span", { class: "field-hint" }, hint) : null);
}

export function badge(text: string, tone: "ok" | "warn" | "muted" | "info" | "bad"): HTMLElement {
  return h("span", { class: `badge badge-${tone}` }, text);
}

export function loading(text = "Loading…"): HTMLElement {
  return h("div", { class: "loading" }, h("span", { class: "spinner" }), h("span", {}, text));
}

export function emptyState(title: string, detail: string, ...actions: Child[]): HTMLElement {
  return h("div", { class: "empty" }, h("p", { class: "empty-title" }, title), h("p", { class: "empty-detail" }, detail), ...actions);
}

export function keyValue(rows: [string, Child][]): HTMLElement {
  return h("dl", { class: "kv" }, rows.map(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
}

let toastTimer = 0;
export function toast(text: string, isError = false): void {
  let el = document.getElementById("toast");
  if (!el) {
    el = h("div", { id: "toast", role: "status", "aria-live": "polite" });
    document.body.appendChild(el);
  }
  el.className = isError ? "toast show error" : "toast show";
  el.textContent = text;
  window.clearTimeout(toastTimer);
  toastTimer = window.setTimeout(() => {
    if (el) el.className = "toast";
  }, 3800);
}

// Loads a section's content: a spinner first, then what `build` makes, or the error in place.
export async function fill(target: HTMLElement, build: () => Promise<Child>, loadingText?: string): Promise<void> {
  replace(target, loading(loadingText));
  try {
    replace(target, await build());
  } catch (e) {
    const slot = messageSlot();
    showError(slot, e);
    replace(target, slot);
  }
}

export function formatTime(iso: string | undefined): string {
  if (!iso) return "—";
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

export function formatBytes(value: number): string {
  if (!Number.isFinite(value) || value < 0) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = value;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v >= 100 || i === 0 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}
