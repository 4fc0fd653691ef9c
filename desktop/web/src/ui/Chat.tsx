// The chat of one session, viewer or hosted. Web addresses in messages open in the browser.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../bridge";
import { messageOf } from "../state/errors";
import { formatTime } from "../state/format";
import type { ChatLine } from "../state/model";
import { useApp } from "./context";
import { Button, ErrorText } from "./components";

const LINK = /(https:\/\/[^\s]+)/g;

export function Chat({ id, lines, peer }: { id: string; lines: ChatLine[]; peer: string }): JSX.Element {
  const app = useApp();
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const list = useRef<HTMLOListElement>(null);

  useEffect(() => {
    app.markChatRead(id);
    list.current?.lastElementChild?.scrollIntoView({ block: "end" });
  }, [app, id, lines.length]);

  const send = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const refusal = await app.sendChat(id, text);
    setBusy(false);
    setError(refusal);
    if (!refusal) setText("");
  };

  return (
    <div class="chat">
      <ol class="chat-lines" ref={list} aria-label={`Chat with ${peer}`}>
        {lines.length === 0 && <li class="empty">No messages yet.</li>}
        {lines.map((line, i) => (
          <li key={i} class={`chat-line ${line.from}`}>
            <span class="chat-text">
              <Linked text={line.text} />
            </span>
            <time class="chat-time">{formatTime(line.ts)}</time>
          </li>
        ))}
      </ol>
      <form class="chat-form" onSubmit={send}>
        <input class="input" aria-label="Message" placeholder="Message" value={text} onInput={(e) => setText(e.currentTarget.value)} />
        <Button kind="primary" type="submit" busy={busy}>
          Send
        </Button>
      </form>
      <ErrorText text={error} />
    </div>
  );
}

function Linked({ text }: { text: string }): JSX.Element {
  const app = useApp();
  const parts = text.split(LINK);
  return (
    <>
      {parts.map((part, i) =>
        i % 2 === 1 ? (
          <a
            key={i}
            href={part}
            onClick={(e) => {
              e.preventDefault();
              call("open_external", { url: part }).catch((err: unknown) => app.notify("error", messageOf(err)));
            }}
          >
            {part}
          </a>
        ) : (
          part
        ),
      )}
    </>
  );
}
