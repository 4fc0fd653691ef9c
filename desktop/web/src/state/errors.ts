// The text the page shows for a failure: a native command's text or the service's sentence, as
// they stand.

export function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}
