import { describe, expect, it } from "vitest";
import { CONNECT_FAILED_FALLBACK, connectFailedText } from "../../src/state/connect-failed";

describe("the text shown for a failed connect", () => {
  it.each([
    ["denied", "Declined.", "The remote PC declined the connection.", "Declined."],
    ["timeout", "No answer.", "The remote PC did not answer in time.", "No answer."],
    [
      "offline",
      "Not connected to the Tarnwick service.",
      "The remote PC cannot be reached: it is offline, or this PC is not connected to the Tarnwick service.",
      "Not connected to the Tarnwick service.",
    ],
    ["wrong_password", "too many attempts; locked for 60 s", "That password was not accepted.", "too many attempts; locked for 60 s"],
    ["password_required", "This device needs a password.", "The remote PC asks for a password.", "This device needs a password."],
    [
      "version_mismatch",
      "unsupported protocol version",
      "The remote PC runs a version of Tarnwick that cannot connect with this one. Update both.",
      "unsupported protocol version",
    ],
  ])("%s has a sentence of its own, with the message beneath it", (code, message, text, detail) => {
    expect(connectFailedText(code, message)).toEqual({ text, detail });
  });

  it("shows the message itself for the code error and for codes it does not know", () => {
    expect(connectFailedText("error", "A remote ID has 9 digits.")).toEqual({ text: "A remote ID has 9 digits.", detail: null });
    expect(connectFailedText("something_new", "That device is busy.")).toEqual({ text: "That device is busy.", detail: null });
    expect(connectFailedText("toString", "x")).toEqual({ text: "x", detail: null });
  });

  it("never shows an empty text", () => {
    expect(connectFailedText("error", "  ")).toEqual({ text: CONNECT_FAILED_FALLBACK, detail: null });
    expect(connectFailedText("timeout", "")).toEqual({ text: "The remote PC did not answer in time.", detail: null });
  });
});
