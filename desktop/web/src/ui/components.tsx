// Small shared components.

import type { ButtonHTMLAttributes, ComponentChildren, JSX } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { messageOf } from "../state/errors";
import { useApp } from "./context";
import { Icon, type IconName } from "./icons";

type ButtonKind = "primary" | "secondary" | "danger" | "ghost";

export function Button(
  props: ButtonHTMLAttributes<HTMLButtonElement> & { kind?: ButtonKind; icon?: IconName; busy?: boolean },
): JSX.Element {
  const { kind = "secondary", icon, busy, children, class: extra, disabled, type, ...rest } = props;
  return (
    <button
      type={type ?? "button"}
      class={`btn btn-${kind}${extra ? ` ${String(extra)}` : ""}`}
      disabled={Boolean(disabled) || Boolean(busy)}
      aria-busy={busy ? "true" : undefined}
      {...rest}
    >
      {icon && <Icon name={icon} size={16} />}
      {children}
    </button>
  );
}

export function IconButton(props: {
  icon: IconName;
  label: string;
  onClick?: () => void;
  active?: boolean;
  disabled?: boolean;
  badge?: number;
  class?: string;
}): JSX.Element {
  // The label shows as the page's own tip while the pointer is on the button (or it has the
  // keyboard's focus) and goes with it; the system's tooltip for a title could stay on screen
  // over the remote picture, which is a window of its own.
  return (
    <button
      type="button"
      class={`icon-btn${props.active ? " active" : ""}${props.class ? ` ${props.class}` : ""}`}
      data-tip={props.label}
      aria-label={props.label}
      aria-pressed={props.active === undefined ? undefined : props.active}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      <Icon name={props.icon} />
      {props.badge ? <span class="badge">{props.badge}</span> : null}
    </button>
  );
}

export function Field(props: { label: string; hint?: string; error?: string | null; children: ComponentChildren }): JSX.Element {
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      {props.children}
      {props.hint && !props.error && <span class="field-hint">{props.hint}</span>}
      {props.error && <ErrorText text={props.error} />}
    </label>
  );
}

export function ErrorText({ text }: { text: string | null | undefined }): JSX.Element | null {
  if (!text) return null;
  return (
    <p class="error-text" role="alert">
      {text}
    </p>
  );
}

/** A labelled on/off switch. */
export function Switch(props: {
  label: string;
  checked: boolean;
  onChange: (on: boolean) => void;
  hint?: string;
  disabled?: boolean;
}): JSX.Element {
  return (
    <label class={`switch${props.disabled ? " disabled" : ""}`}>
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span class="switch-track" aria-hidden="true" />
      <span class="switch-text">
        <span>{props.label}</span>
        {props.hint && <span class="field-hint">{props.hint}</span>}
      </span>
    </label>
  );
}

export function Card(props: { title?: string; actions?: ComponentChildren; children: ComponentChildren; class?: string }): JSX.Element {
  return (
    <section class={`card${props.class ? ` ${props.class}` : ""}`}>
      {(props.title || props.actions) && (
        <header class="card-head">
          {props.title && <h2>{props.title}</h2>}
          {props.actions && <div class="card-actions">{props.actions}</div>}
        </header>
      )}
      {props.children}
    </section>
  );
}

export function Empty({ children }: { children: ComponentChildren }): JSX.Element {
  return <p class="empty">{children}</p>;
}

export function Progress({ value, max }: { value: number; max: number }): JSX.Element {
  const share = max > 0 ? Math.min(1, Math.max(0, value / max)) : 0;
  return (
    <progress class="progress" value={Math.round(share * 1000)} max={1000} aria-valuetext={`${Math.round(share * 100)} %`} />
  );
}

/**
 * A modal dialog. While it is open the native video surface is hidden, since it is a window of
 * its own above the page and would cover the dialog.
 */
export function Dialog(props: {
  title: string;
  onClose?: () => void;
  children: ComponentChildren;
  actions?: ComponentChildren;
  wide?: boolean;
  label?: string;
}): JSX.Element {
  const app = useApp();
  const ref = useRef<HTMLDivElement>(null);
  const { onClose } = props;
  useEffect(() => {
    app.openOverlay();
    const focusable = ref.current?.querySelector<HTMLElement>("[autofocus], input, select, textarea, button.btn-primary");
    focusable?.focus();
    return () => app.closeOverlay();
  }, [app]);
  useEffect(() => {
    if (!onClose) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div class="backdrop">
      <div class={`dialog${props.wide ? " wide" : ""}`} role="dialog" aria-modal="true" aria-label={props.label ?? props.title} ref={ref}>
        <header class="dialog-head">
          <h2>{props.title}</h2>
          {onClose && <IconButton icon="x" label="Close" onClick={onClose} />}
        </header>
        <div class="dialog-body">{props.children}</div>
        {props.actions && <footer class="dialog-actions">{props.actions}</footer>}
      </div>
    </div>
  );
}

/** Runs one action at a time, keeping its busy flag and the text of its last failure. */
export function useAction(): {
  busy: boolean;
  error: string | null;
  setError: (text: string | null) => void;
  run: (action: () => Promise<unknown>) => Promise<boolean>;
} {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const run = useCallback(async (action: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
      return true;
    } catch (e) {
      if (mounted.current) setError(messageOf(e));
      return false;
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}
