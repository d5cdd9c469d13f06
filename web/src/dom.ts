// Small DOM builders: every element is made with createElement and every text goes in as text,
// so nothing from the program or a device is ever parsed as markup.

export type Child = Node | string | number | null | undefined | false | Child[];
export type Attrs = Record<string, string | number | boolean | null | undefined | EventListener>;

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") {
      el.addEventListener(key.slice(2), value as EventListener);
    } else if (key === "class") {
      el.className = String(value);
    } else if (key === "value" && "value" in el) {
      (el as unknown as { value: string }).value = String(value);
    } else if (key === "checked" && el instanceof HTMLInputElement) {
      el.checked = Boolean(value);
    } else if (value === true) {
      el.setAttribute(key, "");
    } else {
      el.setAttribute(key, String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(parent: Node, children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(parent, child);
    else if (child instanceof Node) parent.appendChild(child);
    else parent.appendChild(document.createTextNode(String(child)));
  }
}

export function replace(parent: Node, ...children: Child[]): void {
  while (parent.firstChild) parent.removeChild(parent.firstChild);
  append(parent, children);
}

// Makes `target`'s content the same as `next` by changing only what differs: texts, attributes,
// and nodes whose tag changed. Kept elements keep their listeners (a listener of `next` is dropped
// where its element already exists), so it suits content whose handlers do not depend on the data.
export function morph(target: Node, next: Node): void {
  const have = Array.from(target.childNodes);
  const want = Array.from(next.childNodes);
  want.forEach((node, i) => {
    const old = have[i];
    if (!old) target.appendChild(node);
    else if (!sameKind(old, node)) target.replaceChild(node, old);
    else if (old instanceof Element && node instanceof Element) {
      syncAttributes(old, node);
      morph(old, node);
    } else if (old.nodeValue !== node.nodeValue) old.nodeValue = node.nodeValue;
  });
  for (let i = want.length; i < have.length; i++) target.removeChild(have[i]);
}

function sameKind(a: Node, b: Node): boolean {
  return a.nodeType === b.nodeType && a.nodeName === b.nodeName;
}

function syncAttributes(old: Element, next: Element): void {
  for (const { name } of Array.from(old.attributes)) if (!next.hasAttribute(name)) old.removeAttribute(name);
  for (const { name, value } of Array.from(next.attributes)) if (old.getAttribute(name) !== value) old.setAttribute(name, value);
}

const SVG_NS = "http://www.w3.org/2000/svg";

// Line icons drawn on a 24 x 24 grid; each entry is a list of path data.
const ICONS: Record<string, string[]> = {
  home: ["M3 11l9-7 9 7", "M5 10v10h14V10"],
  pair: ["M4 4h6v6H4z", "M14 4h6v6h-6z", "M4 14h6v6H4z", "M14 14h2v2h-2z", "M18 18h2v2h-2z", "M14 18h2", "M18 14h2"],
  devices: ["M7 3h10v18H7z", "M11 18h2"],
  deck: ["M4 4h7v7H4z", "M13 4h7v7h-7z", "M4 13h7v7H4z", "M13 13h7v7h-7z"],
  setup: ["M9 12l2 2 4-4", "M12 3l8 4v5c0 5-3.5 8-8 9-4.5-1-8-4-8-9V7z"],
  settings: [
    "M12 15a3 3 0 100-6 3 3 0 000 6z",
    "M19 12l2-1-1-3-2 .2-1.4-1.4.2-2-3-1-1 2h-2l-1-2-3 1 .2 2L6.6 7.2 4.6 7 3.6 10l2 1v2l-2 1 1 3 2-.2 1.4 1.4-.2 2 3 1 1-2h2l1 2 3-1-.2-2 1.4-1.4 2 .2 1-3-2-1z",
  ],
  screen: ["M3 5h18v11H3z", "M8 20h8", "M12 16v4"],
  camera: ["M3 7h4l2-2h6l2 2h4v12H3z", "M12 17a4 4 0 100-8 4 4 0 000 8z"],
  usb: ["M12 3v14", "M9 6l3-3 3 3", "M12 13l-4-2V8", "M12 11l4-2V7", "M10 19a2 2 0 104 0 2 2 0 00-4 0z"],
  link: ["M3 5h8v6H3z", "M13 13h8v6h-8z", "M7 11v4h6", "M17 13V9h-6"],
  update: ["M20 12a8 8 0 11-2.3-5.7", "M20 4v5h-5"],
  play: ["M8 5l11 7-11 7z"],
  pause: ["M7 5h3v14H7z", "M14 5h3v14h-3z"],
  plus: ["M12 5v14", "M5 12h14"],
  trash: ["M4 7h16", "M9 7V4h6v3", "M6 7l1 13h10l1-13"],
  up: ["M12 19V5", "M6 11l6-6 6 6"],
  down: ["M12 5v14", "M6 13l6 6 6-6"],
  check: ["M5 12l4 4 10-10"],
  alert: ["M12 8v5", "M12 16.5v.5", "M12 3l9 17H3z"],
  clock: ["M12 21a9 9 0 100-18 9 9 0 000 18z", "M12 7v5l3 2"],
  copy: ["M8 8h12v12H8z", "M4 16V4h12"],
  speaker: ["M4 9h4l5-4v14l-5-4H4z", "M16 9a4 4 0 010 6", "M18.5 6.5a8 8 0 010 11"],
  "speaker-off": ["M4 9h4l5-4v14l-5-4H4z", "M17 9l5 5", "M22 9l-5 5"],
  next: ["M5 5l10 7-10 7z", "M19 5v14"],
  previous: ["M19 5L9 12l10 7z", "M5 5v14"],
  globe: ["M12 21a9 9 0 100-18 9 9 0 000 18z", "M3 12h18", "M12 3c3 3.5 3 14.5 0 18", "M12 3c-3 3.5-3 14.5 0 18"],
  keyboard: ["M3 7h18v10H3z", "M7 11h.01", "M11 11h.01", "M15 11h.01", "M8 14h8"],
  mic: ["M9 4a3 3 0 016 0v7a3 3 0 01-6 0z", "M5 11a7 7 0 0014 0", "M12 18v3"],
  record: ["M12 17a5 5 0 100-10 5 5 0 000 10z"],
  folder: ["M3 6h6l2 2h10v11H3z"],
  app: ["M4 4h16v16H4z", "M4 9h16"],
};

export function icon(name: string, size = 18): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "1.8");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  svg.setAttribute("aria-hidden", "true");
  svg.classList.add("icon");
  for (const d of ICONS[name] ?? []) {
    const path = document.createElementNS(SVG_NS, "path");
    path.setAttribute("d", d);
    svg.appendChild(path);
  }
  return svg;
}
