import { invoke } from "../bridge";
import { h, icon, replace } from "../dom";
import { assetUrl, hasLiveState, liveState, liveUnavailable, onLinkStatus, onLive } from "../live";
import type { DeckAction, DeckButton, DeckPage, Profile, WindowsApplicationSelection } from "../types";
import { actionButton, emptyState, field, loading, messageSlot, runBusy, screenHeader, showError, showNotice, toast } from "../ui";
import type { Screen } from "./screen";

const ACTION_TYPES: [string, string][] = [
  ["hotkey", "Keyboard shortcut"],
  ["open_url", "Open a web address"],
  ["open_app", "Open an application"],
  ["media_play_pause", "Play / pause"],
  ["media_next", "Next track"],
  ["media_previous", "Previous track"],
  ["volume_up", "Volume up"],
  ["volume_down", "Volume down"],
  ["volume_mute", "Mute"],
  ["page_switch", "Go to page"],
  ["profile_switch", "Switch profile"],
  ["obs_scene_switch", "OBS: switch scene"],
  ["obs_source_toggle", "OBS: show or hide source"],
  ["obs_mute_toggle", "OBS: mute input"],
  ["obs_record_toggle", "OBS: start or stop recording"],
  ["obs_stream_toggle", "OBS: start or stop streaming"],
];
const ACTION_NAMES = new Map(ACTION_TYPES);

const BUILTIN_ICONS: [string, string][] = [
  ["", "No icon"],
  ["builtin:play", "Play"],
  ["builtin:next", "Next"],
  ["builtin:previous", "Previous"],
  ["builtin:volume-up", "Volume up"],
  ["builtin:volume-down", "Volume down"],
  ["builtin:volume-mute", "Mute"],
  ["builtin:web", "Web"],
  ["builtin:copy", "Copy"],
  ["builtin:paste", "Paste"],
  ["builtin:app", "Application"],
  ["builtin:keyboard", "Keyboard"],
  ["builtin:mic", "Microphone"],
  ["builtin:camera", "Camera"],
  ["builtin:record", "Record"],
  ["builtin:stream", "Stream"],
  ["builtin:scene", "Scene"],
  ["builtin:folder", "Folder"],
];

const SWATCHES = ["#334155", "#0f766e", "#2563eb", "#4b3b69", "#b91c1c", "#c2410c", "#a16207", "#15803d", "#0e7490", "#7c3aed", "#be185d", "#111827"];

function newId(prefix: string): string {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  return `${prefix}-${Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("")}`;
}

function clone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

function defaultAction(type: string, profile: Profile, profiles: Profile[]): DeckAction {
  switch (type) {
    case "hotkey":
      return { type, keys: [] };
    case "open_url":
      return { type, url: "https://" };
    case "open_app":
      return { type, path: "" };
    case "page_switch":
      return { type, pageId: profile.pages[0]?.id ?? "" };
    case "profile_switch":
      return { type, profileId: profiles[0]?.id ?? "" };
    case "obs_scene_switch":
      return { type, sceneName: "" };
    case "obs_source_toggle":
      return { type, sceneName: "", sourceName: "" };
    case "obs_mute_toggle":
      return { type, inputName: "" };
    default:
      return { type };
  }
}

function actionSummary(a: DeckAction): string {
  const name = ACTION_NAMES.get(a.type) ?? a.type;
  if (a.type === "hotkey" && Array.isArray(a.keys)) return `${name}: ${(a.keys as string[]).join(" + ") || "not set"}`;
  if (a.type === "open_url") return `${name}: ${String(a.url ?? "")}`;
  if (a.type === "open_app") return `${name}: ${String(a.path ?? "")}`;
  return name;
}

// Turns a key press into the key names of a shortcut.
function keysFromEvent(e: KeyboardEvent): string[] | null {
  const modifiers = ["Control", "Shift", "Alt", "Meta"];
  if (modifiers.includes(e.key)) return null;
  const keys: string[] = [];
  if (e.ctrlKey) keys.push("ctrl");
  if (e.altKey) keys.push("alt");
  if (e.shiftKey) keys.push("shift");
  if (e.metaKey) keys.push("meta");
  const named: Record<string, string> = {
    Escape: "escape", Enter: "enter", Tab: "tab", " ": "space", Backspace: "backspace", Delete: "delete", Insert: "insert",
    Home: "home", End: "end", PageUp: "pageup", PageDown: "pagedown", ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left",
    ArrowRight: "right", PrintScreen: "printscreen",
  };
  let key = named[e.key];
  if (!key && /^F([1-9]|1[0-2])$/.test(e.key)) key = e.key.toLowerCase();
  if (!key && e.code.startsWith("Key")) key = e.code.slice(3).toLowerCase();
  if (!key && e.code.startsWith("Digit")) key = e.code.slice(5);
  if (!key && e.key.length === 1) key = e.key.toLowerCase();
  if (!key) return null;
  keys.push(key);
  return keys;
}

function readFileAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.addEventListener("load", () => resolve(String(reader.result)));
    reader.addEventListener("error", () => reject(new Error("The picture could not be read.")));
    reader.readAsDataURL(file);
  });
}

function buttonFace(b: DeckButton): HTMLElement {
  const id = b.iconAssetId;
  let art: HTMLElement | SVGElement | null = null;
  if (id && id.startsWith("app-icon-")) {
    const url = assetUrl(id);
    if (url) {
      const img = h("img", { class: "tile-icon", src: url, alt: "" });
      // A picture the server cannot give shows as a plain mark, not as a broken image.
      img.addEventListener("error", () => img.replaceWith(icon("app", 26)));
      art = img;
    }
  } else if (id) {
    const glyph: Record<string, string> = {
      play: "play", next: "next", previous: "previous", web: "globe", copy: "copy", paste: "copy", "volume-up": "speaker",
      "volume-down": "speaker", "volume-mute": "speaker-off", keyboard: "keyboard", mic: "mic", camera: "camera", record: "record",
      stream: "screen", scene: "screen", folder: "folder", app: "app",
    };
    const name = id.replace(/^builtin:/, "");
    art = glyph[name] ? icon(glyph[name], 26) : h("span", { class: "tile-glyph" }, name.slice(0, 2).toUpperCase());
  }
  return h("span", { class: "tile-face" }, art, h("span", { class: "tile-label" }, b.label || "Untitled"));
}

// Unsaved edits survive a visit to another screen.
let keptDraft: { profiles: Profile[]; activeProfileId: string; profileId: string; pageId: string; buttonId: string } | null = null;

export const deckScreen: Screen = {
  id: "deck",
  title: "Deck",
  icon: "deck",
  render(view, navigate) {
    const slot = messageSlot();
    const body = h("div", { class: "deck" });
    const saveButton = h("button", { class: "btn btn-primary", type: "button", "data-testid": "deck-save", disabled: true }, h("span", { class: "btn-label" }, "Save deck"));
    const discardButton = h("button", { class: "btn btn-ghost", type: "button", disabled: true }, "Discard changes");
    const dirtyNote = h("span", { class: "dirty-note" });
    let profiles: Profile[] = [];
    let activeProfileId = "";
    let profileId = "";
    let pageId = "";
    let buttonId = "";
    let dirty = false;
    let remoteChanged = false;
    let recording: (() => void) | null = null;

    const profile = (): Profile | undefined => profiles.find((p) => p.id === profileId);
    const page = (): DeckPage | undefined => profile()?.pages.find((p) => p.id === pageId);
    const selected = (): DeckButton | undefined => page()?.buttons.find((b) => b.id === buttonId);

    const markDirty = () => {
      dirty = true;
      saveButton.disabled = false;
      discardButton.disabled = false;
      dirtyNote.textContent = "Unsaved changes";
    };

    const loadFromLive = () => {
      const state = liveState();
      profiles = clone(state.profiles ?? []);
      activeProfileId = state.activeProfileId ?? profiles[0]?.id ?? "";
      if (!profiles.some((p) => p.id === profileId)) profileId = activeProfileId;
      const p = profile();
      if (p && !p.pages.some((pg) => pg.id === pageId)) pageId = p.activePageId || p.pages[0]?.id || "";
      dirty = false;
      remoteChanged = false;
      saveButton.disabled = true;
      discardButton.disabled = true;
      dirtyNote.textContent = "";
      draw();
    };

    const stopRecording = () => {
      if (recording) recording();
      recording = null;
    };

    function drawProfiles(): HTMLElement {
      const select = h("select", { "aria-label": "Profile", "data-testid": "deck-profile" }, profiles.map((p) => h("option", { value: p.id }, p.id === activeProfileId ? `${p.name} (active)` : p.name)));
      select.value = profileId;
      select.addEventListener("change", () => {
        profileId = select.value;
        const p = profile();
        pageId = p?.activePageId ?? p?.pages[0]?.id ?? "";
        buttonId = "";
        draw();
      });
      const p = profile();
      const name = h("input", { type: "text", value: p?.name ?? "", "aria-label": "Profile name" });
      name.addEventListener("input", () => {
        if (!p) return;
        p.name = name.value;
        markDirty();
      });
      name.addEventListener("change", () => draw());
      return h(
        "div",
        { class: "deck-bar" },
        h("div", { class: "deck-bar-group" }, h("span", { class: "field-label" }, "Profile"), select, name),
        h(
          "div",
          { class: "deck-bar-group" },
          p && p.id !== activeProfileId
            ? h("button", { class: "btn btn-ghost", type: "button", onclick: () => { activeProfileId = profileId; markDirty(); draw(); } }, "Show on devices")
            : h("span", { class: "badge badge-ok" }, "Shown on devices"),
          h("button", {
            class: "btn btn-ghost", type: "button",
            onclick: () => {
              const pg: DeckPage = { id: newId("page"), name: "Main", columns: 4, buttons: [] };
              const np: Profile = { id: newId("profile"), name: `Profile ${profiles.length + 1}`, activePageId: pg.id, pages: [pg] };
              profiles.push(np);
              profileId = np.id;
              pageId = pg.id;
              buttonId = "";
              markDirty();
              draw();
            },
          }, icon("plus", 16), "Profile"),
          profiles.length > 1
            ? h("button", {
                class: "btn btn-danger-ghost", type: "button",
                onclick: () => {
                  profiles = profiles.filter((x) => x.id !== profileId);
                  if (activeProfileId === profileId) activeProfileId = profiles[0].id;
                  profileId = activeProfileId;
                  pageId = profile()?.activePageId ?? "";
                  buttonId = "";
                  markDirty();
                  draw();
                },
              }, "Delete profile")
            : null,
        ),
      );
    }

    function drawPages(p: Profile): HTMLElement {
      const tabs = p.pages.map((pg) =>
        h("button", { class: pg.id === pageId ? "tab active" : "tab", type: "button", "data-page-id": pg.id, onclick: () => { pageId = pg.id; buttonId = ""; draw(); } }, pg.name || "Untitled", pg.id === p.activePageId ? h("span", { class: "tab-dot", title: "First page on devices" }) : null),
      );
      return h(
        "div",
        { class: "tabs", role: "tablist" },
        tabs,
        h("button", {
          class: "tab tab-add", type: "button", title: "Add a page",
          onclick: () => {
            const pg: DeckPage = { id: newId("page"), name: `Page ${p.pages.length + 1}`, columns: page()?.columns ?? 4, buttons: [] };
            p.pages.push(pg);
            pageId = pg.id;
            buttonId = "";
            markDirty();
            draw();
          },
        }, icon("plus", 16)),
      );
    }

    function drawPageSettings(p: Profile, pg: DeckPage): HTMLElement {
      const name = h("input", { type: "text", value: pg.name, "aria-label": "Page name", "data-testid": "page-name" });
      name.addEventListener("input", () => {
        pg.name = name.value;
        markDirty();
        const tab = body.querySelector<HTMLElement>(`.tab[data-page-id="${CSS.escape(pg.id)}"]`);
        if (tab && tab.firstChild) tab.firstChild.textContent = pg.name || "Untitled";
      });
      const columns = h("select", { "aria-label": "Columns" }, [2, 3, 4, 5, 6, 7, 8].map((n) => h("option", { value: String(n) }, `${n} columns`)));
      columns.value = String(pg.columns);
      columns.addEventListener("change", () => {
        pg.columns = Number(columns.value);
        markDirty();
        draw();
      });
      return h(
        "div",
        { class: "page-settings" },
        field("Page name", name),
        field("Grid", columns),
        pg.id !== p.activePageId
          ? h("button", { class: "btn btn-ghost", type: "button", onclick: () => { p.activePageId = pg.id; markDirty(); draw(); } }, "Make first page")
          : null,
        p.pages.length > 1
          ? h("button", {
              class: "btn btn-danger-ghost", type: "button",
              onclick: () => {
                p.pages = p.pages.filter((x) => x.id !== pg.id);
                if (p.activePageId === pg.id) p.activePageId = p.pages[0].id;
                pageId = p.activePageId;
                buttonId = "";
                markDirty();
                draw();
              },
            }, "Delete page")
          : null,
      );
    }

    function drawGrid(pg: DeckPage): HTMLElement {
      const grid = h("div", { class: "deck-grid", style: `grid-template-columns: repeat(${pg.columns}, minmax(0, 1fr))`, "data-testid": "deck-grid" });
      for (const b of pg.buttons) {
        grid.appendChild(
          h("button", { class: b.id === buttonId ? "tile selected" : "tile", type: "button", style: `background:${/^#[0-9a-fA-F]{6}$/.test(b.color) ? b.color : "#334155"}`, "data-button-id": b.id, title: b.actions.map(actionSummary).join("\n"), onclick: () => { stopRecording(); buttonId = b.id; draw(); } }, buttonFace(b)),
        );
      }
      if (pg.buttons.length < 128) {
        grid.appendChild(
          h("button", {
            class: "tile tile-add", type: "button", "data-testid": "add-button",
            onclick: () => {
              const b: DeckButton = { id: newId("button"), label: "New button", color: SWATCHES[pg.buttons.length % SWATCHES.length], actions: [{ type: "media_play_pause" }] };
              pg.buttons.push(b);
              buttonId = b.id;
              markDirty();
              draw();
            },
          }, icon("plus", 24), h("span", {}, "Add button")),
        );
      }
      return grid;
    }

    function actionFields(a: DeckAction, p: Profile, redraw: () => void, actionSlot: HTMLElement): HTMLElement[] {
      const text = (key: string, label: string, placeholder = ""): HTMLElement => {
        const input = h("input", { type: "text", value: typeof a[key] === "string" ? (a[key] as string) : "", placeholder, spellcheck: "false", "data-field": key });
        input.addEventListener("input", () => {
          a[key] = input.value;
          markDirty();
        });
        return field(label, input);
      };
      switch (a.type) {
        case "hotkey": {
          const keys = Array.isArray(a.keys) ? (a.keys as unknown[]).map(String) : [];
          const input = h("input", { type: "text", value: keys.join(" + "), placeholder: "ctrl + shift + s", spellcheck: "false", "data-field": "keys" });
          input.addEventListener("input", () => {
            a.keys = input.value.split("+").map((k) => k.trim()).filter(Boolean);
            markDirty();
          });
          const record = h("button", { class: "btn btn-secondary", type: "button" }, "Record");
          record.addEventListener("click", () => {
            if (recording) {
              stopRecording();
              return;
            }
            record.textContent = "Press the shortcut…";
            record.classList.add("recording");
            const onKey = (e: KeyboardEvent) => {
              e.preventDefault();
              e.stopPropagation();
              const pressed = keysFromEvent(e);
              if (!pressed) return;
              a.keys = pressed;
              input.value = pressed.join(" + ");
              markDirty();
              stopRecording();
            };
            window.addEventListener("keydown", onKey, true);
            // The program sets its own shortcuts aside while a shortcut is being recorded.
            invoke("start_shortcut_recording").catch((e) => showError(actionSlot, e));
            recording = () => {
              window.removeEventListener("keydown", onKey, true);
              record.textContent = "Record";
              record.classList.remove("recording");
              invoke("stop_shortcut_recording").catch(() => {});
            };
          });
          return [h("div", { class: "field-inline" }, field("Keys", input, "Key names joined with +, such as ctrl + c or primary + shift + t."), record)];
        }
        case "open_url":
          return [text("url", "Web address", "https://example.com")];
        case "open_app": {
          const path = h("input", { type: "text", value: typeof a.path === "string" ? a.path : "", spellcheck: "false", placeholder: "C:\\Program Files\\…", "data-field": "path" });
          path.addEventListener("input", () => {
            a.path = path.value;
            markDirty();
          });
          const args = h("input", { type: "text", value: Array.isArray(a.args) ? (a.args as string[]).join(" ") : "", spellcheck: "false", placeholder: "Optional", "data-field": "args" });
          args.addEventListener("input", () => {
            const list = args.value.split(" ").filter((s) => s.length);
            if (list.length) a.args = list;
            else delete a.args;
            markDirty();
          });
          const choose = actionButton("Choose…", "secondary", actionSlot, async () => {
            const chosen = await invoke<WindowsApplicationSelection | null>("choose_application");
            if (!chosen) return;
            a.path = chosen.path;
            const b = selected();
            if (b) {
              if (!b.label || b.label === "New button") b.label = chosen.displayName.slice(0, 64);
              if (chosen.iconAssetId) b.iconAssetId = chosen.iconAssetId;
            }
            markDirty();
            redraw();
          });
          return [h("div", { class: "field-inline" }, field("Application", path), choose), field("Arguments", args, "Separated by spaces.")];
        }
        case "page_switch": {
          const select = h("select", { "data-field": "pageId" }, p.pages.map((pg) => h("option", { value: pg.id }, pg.name)));
          select.value = String(a.pageId ?? "");
          select.addEventListener("change", () => {
            a.pageId = select.value;
            markDirty();
          });
          return [field("Page", select)];
        }
        case "profile_switch": {
          const select = h("select", { "data-field": "profileId" }, profiles.map((pr) => h("option", { value: pr.id }, pr.name)));
          select.value = String(a.profileId ?? "");
          select.addEventListener("change", () => {
            a.profileId = select.value;
            markDirty();
          });
          return [field("Profile", select)];
        }
        case "obs_scene_switch":
          return [text("sceneName", "Scene name")];
        case "obs_source_toggle":
          return [h("div", { class: "form-row" }, text("sceneName", "Scene name"), text("sourceName", "Source name"))];
        case "obs_mute_toggle":
          return [text("inputName", "Input name", "Mic/Aux")];
        default:
          return [];
      }
    }

    function drawInspector(p: Profile, pg: DeckPage): HTMLElement {
      const b = selected();
      if (!b) return h("aside", { class: "inspector" }, emptyState("Choose a button", "Click a button on the grid to change its label, colour, icon and actions."));
      const iconSlot = messageSlot();
      const label = h("input", { type: "text", value: b.label, maxlength: "64", "data-testid": "button-label" });
      label.addEventListener("input", () => {
        b.label = label.value;
        markDirty();
        for (const el of body.querySelectorAll(`.tile[data-button-id="${CSS.escape(b.id)}"] .tile-label, .preview .tile-label`)) {
          el.textContent = b.label || "Untitled";
        }
      });
      const color = h("input", { type: "color", value: /^#[0-9a-fA-F]{6}$/.test(b.color) ? b.color.toLowerCase() : "#334155" });
      color.addEventListener("input", () => {
        b.color = color.value;
        markDirty();
        for (const el of body.querySelectorAll<HTMLElement>(`.tile[data-button-id="${CSS.escape(b.id)}"], .preview`)) {
          el.style.background = b.color;
        }
      });
      const swatches = h("div", { class: "swatches" }, SWATCHES.map((c) => h("button", { class: c === b.color ? "swatch selected" : "swatch", type: "button", style: `background:${c}`, title: c, onclick: () => { b.color = c; markDirty(); draw(); } })));
      const builtin = h("select", { "aria-label": "Built-in icon" }, BUILTIN_ICONS.map(([v, t]) => h("option", { value: v }, t)));
      const custom = b.iconAssetId?.startsWith("app-icon-") ?? false;
      if (custom) builtin.appendChild(h("option", { value: b.iconAssetId ?? "" }, "Custom picture"));
      else if (b.iconAssetId && !BUILTIN_ICONS.some(([v]) => v === b.iconAssetId)) builtin.appendChild(h("option", { value: b.iconAssetId }, b.iconAssetId));
      builtin.value = b.iconAssetId ?? "";
      builtin.addEventListener("change", () => {
        if (builtin.value) b.iconAssetId = builtin.value;
        else delete b.iconAssetId;
        markDirty();
        draw();
      });
      const file = h("input", { type: "file", accept: "image/png", class: "visually-hidden", "data-testid": "icon-file" });
      const upload = h("button", { class: "btn btn-secondary", type: "button" }, h("span", { class: "btn-label" }, "Upload picture"));
      upload.addEventListener("click", () => file.click());
      file.addEventListener("change", () => {
        const chosen = file.files?.[0];
        if (!chosen) return;
        void runBusy(upload, iconSlot, async () => {
          if (chosen.type && chosen.type !== "image/png") throw new Error("Choose a PNG picture.");
          if (chosen.size > 8 * 1024 * 1024) throw new Error("The picture is larger than 8 MB.");
          const dataUrl = await readFileAsDataUrl(chosen);
          const id = await invoke<string>("store_custom_deck_icon", { base64Png: dataUrl });
          b.iconAssetId = id;
          markDirty();
          draw();
          toast("Picture added to the button.");
        });
        file.value = "";
      });

      const actions = h("ol", { class: "actions" });
      const redraw = () => draw();
      b.actions.forEach((a, index) => {
        const actionSlot = messageSlot();
        const type = h("select", { "aria-label": "Action", "data-testid": "action-type" }, ACTION_TYPES.map(([v, t]) => h("option", { value: v }, t)));
        if (!ACTION_NAMES.has(a.type)) type.appendChild(h("option", { value: a.type }, a.type));
        type.value = a.type;
        type.addEventListener("change", () => {
          b.actions[index] = defaultAction(type.value, p, profiles);
          markDirty();
          draw();
        });
        const tools = h(
          "div",
          { class: "action-tools" },
          actionButton("Test", "ghost", actionSlot, async () => {
            await invoke("test_deck_action", { action: a });
            showNotice(actionSlot, "The action ran.");
          }, { title: "Run this action now", "data-testid": "test-action" }),
          index > 0 ? h("button", { class: "icon-btn", type: "button", title: "Move up", onclick: () => { b.actions.splice(index - 1, 0, ...b.actions.splice(index, 1)); markDirty(); draw(); } }, icon("up", 16)) : null,
          index < b.actions.length - 1 ? h("button", { class: "icon-btn", type: "button", title: "Move down", onclick: () => { b.actions.splice(index + 1, 0, ...b.actions.splice(index, 1)); markDirty(); draw(); } }, icon("down", 16)) : null,
          b.actions.length > 1 ? h("button", { class: "icon-btn danger", type: "button", title: "Remove action", onclick: () => { b.actions.splice(index, 1); markDirty(); draw(); } }, icon("trash", 16)) : null,
        );
        actions.appendChild(h("li", { class: "action" }, h("div", { class: "action-head" }, h("span", { class: "action-index" }, String(index + 1)), type, tools), actionFields(a, p, redraw, actionSlot), actionSlot));
      });

      const index = pg.buttons.indexOf(b);
      return h(
        "aside",
        { class: "inspector", "data-testid": "inspector" },
        h("div", { class: "inspector-head" }, h("span", { class: "preview", style: `background:${b.color}` }, buttonFace(b)), h("div", {}, h("div", { class: "inspector-title" }, "Button"), h("div", { class: "muted" }, `${index + 1} of ${pg.buttons.length} on ${pg.name}`))),
        field("Label", label),
        h("div", { class: "field" }, h("span", { class: "field-label" }, "Colour"), h("div", { class: "color-row" }, color, swatches)),
        h("div", { class: "field" }, h("span", { class: "field-label" }, "Icon"), h("div", { class: "row" }, builtin, upload, file), iconSlot),
        h("div", { class: "field" }, h("span", { class: "field-label" }, "When pressed"), actions, b.actions.length < 16 ? h("button", { class: "btn btn-ghost", type: "button", onclick: () => { b.actions.push({ type: "media_play_pause" }); markDirty(); draw(); } }, icon("plus", 16), "Add action") : null),
        h(
          "div",
          { class: "row inspector-foot" },
          index > 0 ? h("button", { class: "btn btn-ghost", type: "button", onclick: () => { pg.buttons.splice(index - 1, 0, ...pg.buttons.splice(index, 1)); markDirty(); draw(); } }, "Move earlier") : null,
          index < pg.buttons.length - 1 ? h("button", { class: "btn btn-ghost", type: "button", onclick: () => { pg.buttons.splice(index + 1, 0, ...pg.buttons.splice(index, 1)); markDirty(); draw(); } }, "Move later") : null,
          h("span", { class: "spacer" }),
          h("button", { class: "btn btn-danger-ghost", type: "button", "data-testid": "delete-button", onclick: () => { pg.buttons.splice(index, 1); buttonId = ""; markDirty(); draw(); } }, "Delete button"),
        ),
      );
    }

    function draw(): void {
      stopRecording();
      const p = profile();
      const pg = page();
      if (!p) {
        replace(body, emptyState("No deck yet", "The deck appears once the connection services run."));
        return;
      }
      replace(
        body,
        remoteChanged
          ? h("div", { class: "banner" }, h("span", {}, "The deck was changed from a device while you were editing."), h("button", { class: "btn btn-secondary", type: "button", onclick: loadFromLive }, "Load the new deck"))
          : null,
        drawProfiles(),
        drawPages(p),
        pg ? h("div", { class: "deck-main" }, h("div", { class: "deck-canvas" }, drawPageSettings(p, pg), drawGrid(pg)), drawInspector(p, pg)) : null,
      );
    }

    saveButton.addEventListener("click", () => {
      void runBusy(saveButton, slot, async () => {
        await invoke("save_deck_config", { profiles, activeProfileId });
        dirty = false;
        remoteChanged = false;
        saveButton.disabled = true;
        discardButton.disabled = true;
        dirtyNote.textContent = "Saved";
        showNotice(slot, "Deck saved. Your devices show it now.");
      }).then(() => {
        if (dirty) saveButton.disabled = false;
      });
    });
    discardButton.addEventListener("click", loadFromLive);

    const stopLive = onLive((_state, changed) => {
      if (!changed.has("profiles") && !changed.has("activeProfileId")) return;
      if (dirty) {
        remoteChanged = true;
        draw();
      } else loadFromLive();
    });
    const stopStatus = onLinkStatus(() => {
      if (hasLiveState()) return;
      replace(
        body,
        liveUnavailable()
          ? emptyState(
              "The deck is not available",
              "The connection services are not running, so the deck cannot be loaded. Start them from Setup; the deck opens here once they run.",
              h("button", { class: "btn btn-secondary", type: "button", onclick: () => navigate("setup") }, "Open setup"),
            )
          : loading("Loading the deck…"),
      );
    });

    replace(view, screenHeader("Deck", "The buttons your phone or tablet shows, and what they do.", dirtyNote, discardButton, saveButton), slot, body);
    if (keptDraft) {
      ({ profiles, activeProfileId, profileId, pageId, buttonId } = keptDraft);
      keptDraft = null;
      markDirty();
      draw();
    } else if (hasLiveState()) loadFromLive();
    return () => {
      stopRecording();
      stopLive();
      stopStatus();
      keptDraft = dirty ? { profiles, activeProfileId, profileId, pageId, buttonId } : null;
    };
  },
};
