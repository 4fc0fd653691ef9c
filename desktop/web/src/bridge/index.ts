// Typed command calls. `call` is the only way the page reaches the native side.

import type { ArgsOf, CommandName, ResultOf } from "./commands";
import { rejectionText, send } from "./transport";

/** A command the native side refused; `message` is its text, to be shown unchanged. */
export class CommandError extends Error {
  constructor(
    readonly command: CommandName,
    message: string,
  ) {
    super(message);
    this.name = "CommandError";
  }
}

type ArgList<K extends CommandName> = [keyof ArgsOf<K>] extends [never] ? [] : [args: ArgsOf<K>];

export async function call<K extends CommandName>(name: K, ...args: ArgList<K>): Promise<ResultOf<K>> {
  const payload = (args[0] ?? {}) as Record<string, unknown>;
  try {
    return (await send(name, payload)) as ResultOf<K>;
  } catch (reason) {
    throw new CommandError(name, rejectionText(reason));
  }
}

export type Call = typeof call;
export { COMMANDS } from "./commands";
export type { CommandName, ArgsOf, ResultOf } from "./commands";
