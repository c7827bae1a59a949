import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { TargetedEvent, TargetedKeyboardEvent } from "preact";
import { ArrowRight, Check, LogOut } from "lucide-preact";
import { labelHint, labelPattern, passwordHint, passwordPattern } from "./limits";
import type { Action } from "./model";
import { shortcutPages } from "./pages";
import { Problem } from "./problem";
import type { Session } from "./session";

type Saved = "" | "profile" | "rename" | "create" | "shortcuts" | "invalid";

function SavedMark({ show }: { show: boolean }) {
  return show ? <Check role="img" aria-label="Saved" /> : null;
}

function NameField({ title, name = "name", value = "" }: { title: string; name?: string; value?: string }) {
  return (
    <label>
      {title}
      <input type="text" name={name} required pattern={labelPattern} title={labelHint} defaultValue={value} />
    </label>
  );
}

function field(form: HTMLFormElement, name: string): string {
  const value = new FormData(form).get(name);
  return typeof value === "string" ? value : "";
}

// The fields that send their form on Enter.
const implicit = new Set(["text", "password", "checkbox"]);

/**
 * Enter in a field while an action runs. The browser sends no form whose
 * submit button is disabled, and the person, looking at the field, would see
 * nothing happen; so the form is sent (after its own checks) and the session
 * queues its action behind the running one.
 */
function enterWhileBusy(event: TargetedKeyboardEvent<HTMLFormElement>) {
  if (event.key !== "Enter" || event.isComposing || event.defaultPrevented) return;
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  const target = event.target;
  if (!(target instanceof HTMLInputElement) || !implicit.has(target.type)) return;
  const form = event.currentTarget;
  if (!form.querySelector<HTMLButtonElement>("button[type=submit]")?.disabled) return;
  event.preventDefault();
  form.requestSubmit();
}

interface NameFormProps {
  session: Session;
  kind: "profile" | "rename" | "create";
  title: string;
  value?: string;
  build: (name: string) => Action;
  saved: Saved;
  setSaved: (saved: Saved) => void;
}

function NameForm({ session, kind, title, value = "", build, saved, setSaved }: NameFormProps) {
  const submit = async (event: TargetedEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = event.currentTarget;
    setSaved("");
    if (await session.run(build(field(form, "name")))) {
      setSaved(kind);
      if (kind === "create") form.reset();
    }
  };
  return (
    <form onSubmit={submit} onKeyDown={enterWhileBusy}>
      <NameField title={title} value={value} />
      <div class="commands">
        <button type="submit" disabled={session.busy}>
          {kind === "create" ? "Create workspace" : `Save ${title.toLowerCase()}`}
          <SavedMark show={saved === kind} />
        </button>
      </div>
    </form>
  );
}

function intro(session: Session): string {
  if (session.desktop) return "This account stays on this device.";
  if (session.temporary) return "Temporary server. Accounts and workspaces disappear when it stops.";
  return "Use an account on this TOVIK server.";
}

function where(session: Session): string {
  if (session.desktop) return "On this device";
  if (session.temporary) return "Temporary server account";
  return "Server account";
}

interface SignInProps {
  session: Session;
  onSignedIn: () => void;
  /** Take the focus when drawn: the person came here (or signed out), the page did not just load. */
  focus: boolean;
}

function SignIn({ session, onSignedIn, focus }: SignInProps) {
  const [register, setRegister] = useState(false);
  const form = useRef<HTMLFormElement>(null);
  const drawn = useRef(false);
  // The form is drawn anew by its key when the toggle flips: its first field
  // takes the focus the old form's button had.
  useLayoutEffect(() => {
    if (drawn.current || focus) form.current?.querySelector("input")?.focus();
    drawn.current = true;
  }, [register]);
  const submit = async (event: TargetedEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = event.currentTarget;
    const username = field(form, "username");
    const password = field(form, "password");
    const action: Action = register
      ? { kind: "register", username, password, name: field(form, "name"), workspace: field(form, "workspace") }
      : { kind: "login", username, password };
    if (await session.run(action)) {
      location.hash = "overview";
      onSignedIn();
    }
  };
  return (
    <section class="settings account">
      <h2>{register ? "Create account" : "Sign in"}</h2>
      <p>{intro(session)} Provider accounts are separate.</p>
      <form key={String(register)} ref={form} onSubmit={submit} onKeyDown={enterWhileBusy}>
        {register && <NameField title="Display name" />}
        {register && <NameField title="Workspace name" name="workspace" />}
        <label>
          Username
          <input
            type="text"
            name="username"
            autocomplete="username"
            required
            minLength={3}
            maxLength={40}
            pattern="[a-zA-Z0-9._\-]+"
            placeholder="Letters, digits, dot, dash or underscore"
          />
        </label>
        <label>
          Password
          <input
            type="password"
            name="password"
            autocomplete={register ? "new-password" : "current-password"}
            required
            minLength={15}
            pattern={passwordPattern}
            title={passwordHint}
            placeholder="At least 15 characters"
          />
        </label>
        <div class="commands">
          <button type="submit" class="primary" disabled={session.busy}>
            {register ? "Create account" : "Sign in"}
            <ArrowRight />
          </button>
          <button type="button" onClick={() => setRegister(!register)}>
            {register ? "Use existing account" : "Create account"}
          </button>
        </div>
      </form>
    </section>
  );
}

export function SettingsPage({
  session,
  arrived = false,
  onSignedIn,
}: {
  session: Session;
  /** Whether the page came by the person's own move (not the page's first load). */
  arrived?: boolean;
  onSignedIn?: () => void;
}) {
  const [saved, setSaved] = useState<Saved>("");
  const view = session.view;
  const active = session.active;

  if (!view || !active) {
    // Mounted afresh after every sign-out, so it starts in sign-in mode.
    return (
      <SignIn
        session={session}
        focus={arrived}
        onSignedIn={() => {
          setSaved("");
          onSignedIn?.();
        }}
      />
    );
  }

  const busy = session.busy;
  const owner = active.role === "owner";
  const shared = { session, saved, setSaved };

  const signOut = async () => {
    if (await session.run({ kind: "logout" })) {
      setSaved("");
    }
  };

  const saveShortcuts = async (event: TargetedEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = event.currentTarget;
    const checked = new Set(new FormData(form).getAll("shortcut"));
    const pages = shortcutPages.filter((page) => checked.has(page.id)).map((page) => page.id);
    if (pages.length < 1 || pages.length > 4) {
      setSaved("invalid");
      return;
    }
    if (await session.run({ kind: "shortcuts", id: active.id, pages })) setSaved("shortcuts");
  };

  return (
    <>
      <section class="settings account">
        <h2>Account</h2>
        <p>
          @{view.username} · {where(session)}
        </p>
        <NameForm
          key={`${active.id}\n${view.name}`}
          {...shared}
          kind="profile"
          title="Display name"
          value={view.name}
          build={(name) => ({ kind: "profile", name })}
        />
        <div class="commands signout">
          <button type="button" disabled={busy} onClick={signOut}>
            <LogOut />
            Sign out
          </button>
        </div>
      </section>
      <section class="settings account">
        <h2>Workspaces</h2>
        <label>
          Active workspace
          <select
            disabled={busy}
            value={active.id}
            onChange={(event) => {
              setSaved("");
              void session.run({ kind: "switch", id: event.currentTarget.value });
            }}
          >
            {view.workspaces.map((workspace) => (
              <option key={workspace.id} value={workspace.id}>
                {`${workspace.name} · ${workspace.role}`}
              </option>
            ))}
          </select>
        </label>
        {owner && (
          <NameForm
            key={`${active.id}\n${active.name}`}
            {...shared}
            kind="rename"
            title="Workspace name"
            value={active.name}
            build={(name) => ({ kind: "rename", id: active.id, name })}
          />
        )}
        <NameForm
          key={active.id}
          {...shared}
          kind="create"
          title="New workspace"
          build={(name) => ({ kind: "create", name })}
        />
      </section>
      {owner && (
        <section class="settings account">
          <h2>Quick access</h2>
          <p>Choose one to four shortcuts for this workspace.</p>
          <form
            key={`${active.id}\n${view.shortcuts.join("\n")}`}
            onSubmit={saveShortcuts}
            onKeyDown={enterWhileBusy}
            onChange={() => setSaved("")}
          >
            <div class="choices">
              {shortcutPages.map((page) => (
                <label key={page.id}>
                  <input
                    type="checkbox"
                    name="shortcut"
                    value={page.id}
                    defaultChecked={view.shortcuts.includes(page.id)}
                  />
                  {page.name}
                </label>
              ))}
            </div>
            {saved === "invalid" && <Problem alert>Select one to four pages.</Problem>}
            <div class="commands">
              <button type="submit" disabled={busy}>
                Save shortcuts
                <SavedMark show={saved === "shortcuts"} />
              </button>
            </div>
          </form>
        </section>
      )}
    </>
  );
}
