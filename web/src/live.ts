// The page's own live session with the companion server: it opens the server's WebSocket with the
// endpoint's token, keeps the latest state (snapshot, then patches) and tells the screens.
import { invoke } from "./bridge";
import type { LiveState, ServerEndpoint } from "./types";

export type LinkStatus = "connecting" | "open" | "closed" | "revoked";

type Listener = (state: LiveState, changed: Set<keyof LiveState>) => void;
type StatusListener = (status: LinkStatus, detail: string) => void;

const listeners = new Set<Listener>();
const statusListeners = new Set<StatusListener>();
let state: LiveState = {};
let status: LinkStatus = "connecting";
let statusDetail = "";
let endpoint: ServerEndpoint | null = null;
let socket: WebSocket | null = null;
let retryDelay = 1000;
let retryTimer = 0;
let hasSnapshot = false;
// Set once an attempt failed (and until a snapshot arrives), so the screens keep saying the
// services are unreachable while the page tries again, instead of "loading" at each attempt.
let failedBefore = false;
let attemptTimer = 0;
// A socket that neither opens nor sends its first state within this time counts as failed: a port
// held by some other program may accept a connection and never answer.
const ATTEMPT_LIMIT_MS = 6000;

export function liveState(): LiveState {
  return state;
}

export function hasLiveState(): boolean {
  return hasSnapshot;
}

export function linkStatus(): LinkStatus {
  return status;
}

// No live state to show, and none on its way: the connection services are not reachable.
export function liveUnavailable(): boolean {
  return !hasSnapshot && (failedBefore || status === "closed" || status === "revoked");
}

export function onLive(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function onLinkStatus(listener: StatusListener): () => void {
  statusListeners.add(listener);
  listener(status, statusDetail);
  return () => statusListeners.delete(listener);
}

function setStatus(next: LinkStatus, detail = ""): void {
  status = next;
  statusDetail = detail;
  for (const listener of statusListeners) listener(next, detail);
}

export async function serverEndpoint(): Promise<ServerEndpoint> {
  const fresh = await invoke<ServerEndpoint>("server_endpoint");
  endpoint = fresh;
  return fresh;
}

export function knownEndpoint(): ServerEndpoint | null {
  return endpoint;
}

// The address of a stored image on the companion server (deck icons, artwork).
export function assetUrl(assetId: string): string | null {
  if (!endpoint) return null;
  return `${endpoint.baseUrl}/assets/${encodeURIComponent(assetId)}?token=${encodeURIComponent(endpoint.authToken)}`;
}

function apply(message: unknown): void {
  if (!message || typeof message !== "object") return;
  const { type, state: part } = message as { type?: unknown; state?: unknown };
  if (type === "device.revoked") {
    setStatus("revoked", "This desktop's own session was revoked.");
    return;
  }
  if ((type !== "state.snapshot" && type !== "state.patch") || !part || typeof part !== "object") return;
  const changed = new Set<keyof LiveState>(Object.keys(part) as (keyof LiveState)[]);
  state = type === "state.snapshot" ? { ...(part as LiveState) } : { ...state, ...(part as LiveState) };
  if (type === "state.snapshot" && !hasSnapshot) {
    hasSnapshot = true;
    failedBefore = false;
    setStatus(status, statusDetail);
  }
  for (const listener of listeners) listener(state, changed);
}

function scheduleRetry(): void {
  failedBefore = true;
  window.clearTimeout(attemptTimer);
  window.clearTimeout(retryTimer);
  retryTimer = window.setTimeout(() => void connect(), retryDelay);
  retryDelay = Math.min(retryDelay * 2, 15000);
}

export async function connect(): Promise<void> {
  window.clearTimeout(retryTimer);
  if (socket && (socket.readyState === WebSocket.OPEN || socket.readyState === WebSocket.CONNECTING)) return;
  setStatus("connecting");
  let ep: ServerEndpoint;
  try {
    ep = endpoint ?? (await serverEndpoint());
  } catch (e) {
    setStatus("closed", e instanceof Error ? e.message : String(e));
    scheduleRetry();
    return;
  }
  let ws: WebSocket;
  try {
    ws = new WebSocket(`${ep.wsUrl}?token=${encodeURIComponent(ep.authToken)}`);
  } catch (e) {
    setStatus("closed", e instanceof Error ? e.message : String(e));
    scheduleRetry();
    return;
  }
  socket = ws;
  window.clearTimeout(attemptTimer);
  attemptTimer = window.setTimeout(() => {
    if (socket === ws) ws.close();
  }, ATTEMPT_LIMIT_MS);
  ws.addEventListener("open", () => {
    retryDelay = 1000;
    setStatus("open");
  });
  ws.addEventListener("message", (event) => {
    window.clearTimeout(attemptTimer);
    if (typeof event.data !== "string") return;
    try {
      apply(JSON.parse(event.data));
    } catch {
      // A text that is not JSON carries nothing for the page.
    }
  });
  ws.addEventListener("close", () => {
    if (socket === ws) socket = null;
    if (status === "revoked") return;
    setStatus("closed", "The connection services are not reachable.");
    scheduleRetry();
  });
}

// Reconnects now, for example after the connection services were started from the setup screen.
export function reconnectSoon(): void {
  retryDelay = 1000;
  if (!socket) scheduleRetry();
}
