// Settings: every device setting (saved as soon as it changes, refusals shown as the native side
// words them), the permanent password, and the page's own preferences.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { PERMISSION_KEYS, type AccessMode, type ConfigPatch, type EngineConfig, type QualityPreset } from "../../bridge/records";
import { formatDate } from "../../state/format";
import type { Theme, UpdateChannel } from "../../state/prefs";
import { Button, Card, ErrorText, Field, Switch } from "../../ui/components";
import { useApp, useAppState } from "../../ui/context";
import { PERMISSION_LABELS } from "../home/permissions";

type Errors = Partial<Record<keyof ConfigPatch | "password", string | null>>;

export function Settings(): JSX.Element {
  const app = useApp();
  const config = useAppState((s) => s.config);
  const tray = useAppState((s) => s.appInfo?.notification_area ?? true);
  const [errors, setErrors] = useState<Errors>({});

  // The notification area can come or go while the program runs; what closing does follows it.
  useEffect(() => {
    void app.loadConfig();
    void app.loadAppInfo();
  }, [app]);

  if (!config) return <div class="screen settings" aria-busy="true" />;

  const save = async (patch: ConfigPatch) => {
    const refusal = await app.saveConfig(patch);
    const keys = Object.keys(patch) as (keyof ConfigPatch)[];
    setErrors((e) => ({ ...e, ...Object.fromEntries(keys.map((k) => [k, refusal])) }));
  };
  const toggle = (key: keyof EngineConfig & keyof ConfigPatch, label: string, hint?: string, disabled?: boolean) => (
    <>
      <Switch label={label} hint={hint} checked={Boolean(config[key])} disabled={disabled} onChange={(on) => void save({ [key]: on })} />
      <ErrorText text={errors[key]} />
    </>
  );

  return (
    <div class="screen settings">
      <header class="screen-head">
        <h1>Settings</h1>
      </header>
      <div class="settings-grid">
        <Card title="This PC">
          <TextSetting
            label="Device name"
            hint="The name other PCs see."
            value={config.device_name}
            error={errors.device_name}
            onCommit={(device_name) => save({ device_name })}
          />
        </Card>

        <Card title="Incoming connections">
          <fieldset class="radio-group">
            <legend>Who may connect</legend>
            {(
              [
                ["ask", "Ask me every time"],
                ["password", "Anyone with the password"],
                ["deny", "Nobody"],
              ] as [AccessMode, string][]
            ).map(([mode, text]) => (
              <label key={mode} class="check">
                <input type="radio" name="access_mode" checked={config.access_mode === mode} onChange={() => void save({ access_mode: mode })} />
                {text}
              </label>
            ))}
          </fieldset>
          <ErrorText text={errors.access_mode} />
          {toggle("require_confirm", "Someone at this PC must accept", "Also when the viewer gives the password.")}
          {toggle(
            "unattended",
            "Unattended access",
            "The password check uses the permanent password instead of the one-time password.",
            config.access_mode === "deny",
          )}
          {toggle("address_book_only", "Only my PCs and my address book", "Requests from anyone else are refused.")}
          <fieldset class="permissions">
            <legend>Permissions offered for a request</legend>
            {PERMISSION_KEYS.map((key) => (
              <label key={key} class="check">
                <input
                  type="checkbox"
                  checked={key === "screen" || config.default_permissions[key]}
                  disabled={key === "screen"}
                  onChange={(e) =>
                    void save({ default_permissions: { ...config.default_permissions, [key]: (e.currentTarget as HTMLInputElement).checked } })
                  }
                />
                {PERMISSION_LABELS[key]}
              </label>
            ))}
          </fieldset>
          <ErrorText text={errors.default_permissions} />
          <PermanentPassword config={config} />
        </Card>

        <Card title="When someone connects here">
          <p class="muted small">Each session takes these settings when it starts: a change applies from the next session.</p>
          <Field label="Picture quality offered" error={errors.quality}>
            <select class="select" value={config.quality} onChange={(e) => void save({ quality: e.currentTarget.value as QualityPreset })}>
              <option value="speed">Speed</option>
              <option value="balanced">Balanced</option>
              <option value="quality">Quality</option>
            </select>
          </Field>
          <Field label="Frame rate" error={errors.max_fps}>
            <select class="select" value={String(config.max_fps)} onChange={(e) => void save({ max_fps: Number(e.currentTarget.value) })}>
              <option value="30">30 frames a second</option>
              <option value="60">60 frames a second</option>
            </select>
          </Field>
          {toggle("lock_on_end", "Lock this PC when a session ends")}
        </Card>

        <Card title="Privacy">
          <p class="muted small">Each session takes these settings when it starts: a change applies from the next session.</p>
          {toggle("privacy_mode", "Blank this PC's screen during sessions")}
          {toggle(
            "allow_recording",
            "Let viewers record sessions of this PC",
            "You see a notice here while a viewer records.",
          )}
        </Card>

        <Card title="Viewing other PCs">
          {toggle("fit_to_window", "Fit the remote screen to the window", "Off: show it at 100 %.")}
          {toggle("allow_direct", "Allow direct connections", "Off: sessions always go through a relay of the service.")}
          <TextSetting
            label="Storage for recordings (MB)"
            hint="0 means no limit."
            inputMode="numeric"
            value={String(config.recording_quota_mb)}
            error={errors.recording_quota_mb}
            onCommit={(text) => save({ recording_quota_mb: Number(text.trim()) })}
          />
        </Card>

        <Card title="Start and window">
          {toggle("start_with_windows", "Start with the system")}
          {toggle("start_minimized", "Start hidden", "Only when started with the system.")}
          {toggle(
            "close_to_tray",
            "Closing the window keeps Tarnwick running",
            tray
              ? "It stays in the notification area."
              : "This desktop has no notification area to keep it in, so closing the window quits Tarnwick.",
          )}
        </Card>

        <Preferences />
        <Updates />
      </div>
    </div>
  );
}

function TextSetting(props: {
  label: string;
  hint?: string;
  value: string;
  error: string | null | undefined;
  inputMode?: "numeric";
  onCommit: (value: string) => Promise<void>;
}): JSX.Element {
  const [text, setText] = useState(props.value);
  useEffect(() => setText(props.value), [props.value]);
  const commit = () => {
    if (text !== props.value) void props.onCommit(text);
  };
  return (
    <Field label={props.label} hint={props.hint} error={props.error}>
      <input
        class="input"
        inputMode={props.inputMode}
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === "Enter") commit();
        }}
      />
    </Field>
  );
}

function PermanentPassword({ config }: { config: EngineConfig }): JSX.Element {
  const app = useApp();
  const [password, setPassword] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const refusal = await app.setPermanentPassword(password);
    setBusy(false);
    setError(refusal);
    if (!refusal) {
      setPassword("");
      app.notify("success", "The permanent password is set.");
    }
  };
  const changed = config.password_changed_at ? formatDate(Date.parse(config.password_changed_at) / 1000) : null;
  return (
    <form class="stack permanent-password" onSubmit={submit} aria-label="Permanent password">
      <Field
        label="Permanent password"
        hint={config.password_set ? `Set${changed ? ` on ${changed}` : ""}. A new one replaces it.` : "Not set. At least 12 characters."}
        error={error}
      >
        <input class="input" type="password" autocomplete="new-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
      </Field>
      <div class="row end">
        <Button type="submit" busy={busy} disabled={!password}>
          {config.password_set ? "Change password" : "Set password"}
        </Button>
      </div>
    </form>
  );
}

function Preferences(): JSX.Element {
  const app = useApp();
  const prefs = useAppState((s) => s.prefs);
  return (
    <Card title="Appearance">
      <Field label="Theme">
        <select class="select" value={prefs.theme} onChange={(e) => app.setPref("theme", e.currentTarget.value as Theme)}>
          <option value="system">As the system</option>
          <option value="light">Light</option>
          <option value="dark">Dark</option>
        </select>
      </Field>
      <Switch label="Touch mode" hint="Larger buttons and rows." checked={prefs.touchMode} onChange={(on) => app.setPref("touchMode", on)} />
    </Card>
  );
}

function Updates(): JSX.Element {
  const app = useApp();
  const prefs = useAppState((s) => s.prefs);
  const update = useAppState((s) => s.update);
  const version = useAppState((s) => s.appInfo?.version ?? "");
  const [checking, setChecking] = useState(false);
  let status = "Not checked yet.";
  if (update.error) status = update.error;
  else if (update.offer) status = `Version ${update.offer.version} is available.`;
  else if (update.checkedAt) status = "Tarnwick is up to date.";
  return (
    <Card title="Updates and about">
      <Field label="Update channel">
        <select class="select" value={prefs.updateChannel} onChange={(e) => app.setPref("updateChannel", e.currentTarget.value as UpdateChannel)}>
          <option value="stable">Stable</option>
          <option value="beta">Beta</option>
        </select>
      </Field>
      <p class={update.error ? "error-text" : "muted"} role="status">
        {status}
      </p>
      <div class="row">
        <Button
          busy={checking}
          icon="refresh"
          onClick={async () => {
            setChecking(true);
            await app.checkForUpdate();
            setChecking(false);
          }}
        >
          Check now
        </Button>
      </div>
      <dl class="about">
        <dt>Version</dt>
        <dd>{version}</dd>
        <dt>Service</dt>
        <dd class="mono">{prefs.apiBase}</dd>
        <dt>Installation</dt>
        <dd class="mono">{prefs.installationId}</dd>
      </dl>
    </Card>
  );
}
