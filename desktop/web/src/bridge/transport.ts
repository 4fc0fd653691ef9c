// How a command reaches the native side. Inside the application the page talks to the shell's
// script message handler "tw", whose reply resolves the promise with the command's JSON result or
// rejects it with the command's error text. Outside it (tests, a plain browser) a scripted bridge
// installed on the global object answers instead.

/** A stand-in for the native side: answers commands by name. Tests install one. */
export interface ScriptedBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
}

interface NativeHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

// Globals must be declared with `var` to land on the global object.
declare global {
  var webkit: { messageHandlers?: { tw?: NativeHandler } } | undefined;
  var twScriptedBridge: ScriptedBridge | undefined;
}

export const NO_NATIVE_SIDE = "The native side of Tarnwick is not available.";

/** Sends one command; looked up per call so a bridge installed after start-up is used. */
export function send(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const native = globalThis.webkit?.messageHandlers?.tw;
  if (native) return native.postMessage({ cmd, args });
  const scripted = globalThis.twScriptedBridge;
  if (scripted) return scripted.invoke(cmd, args);
  return Promise.reject(NO_NATIVE_SIDE);
}

/** The text of a rejection, exactly as the native side gave it. */
export function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason !== null && typeof reason === "object" && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(reason);
}
