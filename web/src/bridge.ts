// The one way the page calls the program. The shell registers the script message handler
// "invoke"; a message is the JSON text {"command": name, "args": {...}}. The reply resolves with
// the JSON text of the answer, or rejects with an Error whose message is the command's error text.

interface InvokeHandler {
  postMessage(message: string): Promise<string>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { invoke?: InvokeHandler } };
  }
}

export class CommandError extends Error {}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.invoke;
  if (!handler) throw new CommandError("the desktop shell is not available");
  let reply: string;
  try {
    reply = await handler.postMessage(JSON.stringify({ command, args }));
  } catch (e) {
    throw new CommandError(e instanceof Error ? e.message : String(e));
  }
  return JSON.parse(reply) as T;
}
