// What the page says when a connect request fails. The native side reports a code and a message;
// for most codes the page has a sentence of its own and shows the message beneath it, and for the
// rest it shows the message as it stands.

export interface FailureText {
  text: string;
  detail: string | null;
}

const OWN_TEXT: Readonly<Record<string, string>> = {
  denied: "The remote PC declined the connection.",
  timeout: "The remote PC did not answer in time.",
  offline: "The remote PC cannot be reached: it is offline, or this PC is not connected to the Tarnwick service.",
  wrong_password: "That password was not accepted.",
  password_required: "The remote PC asks for a password.",
  version_mismatch: "The remote PC runs a version of Tarnwick that cannot connect with this one. Update both.",
};

export const CONNECT_FAILED_FALLBACK = "The connection could not be made.";

export function connectFailedText(code: string, message: string): FailureText {
  const own = Object.prototype.hasOwnProperty.call(OWN_TEXT, code) ? OWN_TEXT[code] : undefined;
  const said = message.trim();
  if (own === undefined) return { text: said || CONNECT_FAILED_FALLBACK, detail: null };
  return { text: own, detail: said && said !== own ? said : null };
}

/** The codes after which asking for a (new) password is the way on. */
export function asksForPassword(code: string): boolean {
  return code === "password_required" || code === "wrong_password";
}
