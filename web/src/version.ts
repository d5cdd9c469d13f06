// The version module: the program's version as the shell answers it. Built as its own file
// ("/version.js"); the page imports it by that name.
import { invoke } from "./bridge";

export function appVersion(): Promise<string> {
  return invoke<string>("app_version");
}
