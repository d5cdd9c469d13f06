import { invoke } from "./bridge";

async function start(): Promise<void> {
  const root = document.getElementById("app");
  if (!root) return;
  root.textContent = "Korvanet";
  try {
    await invoke("server_endpoint");
  } catch {
    // The page still renders without the shell.
  }
}

void start();
