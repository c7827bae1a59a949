import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { X } from "lucide-preact";
import { Appearance } from "./appearance";
import { useClearBelow, useKeptFocus } from "./focus";
import { Header } from "./header";
import { Nav } from "./nav";
import { Overview } from "./overview";
import { Palette, type PaletteHandle } from "./palette";
import { Placeholder } from "./placeholder";
import { Problem } from "./problem";
import { useRoute } from "./route";
import type { Session } from "./session";
import { SettingsPage } from "./settings";
import { useTheme } from "./theme";
import { useSession } from "./use-session";
import { useOpener } from "./opener";

/** The whole page: sidebar, header, the current page's content and the two dialogs. */
export function App({ session }: { session: Session }) {
  useSession(session);
  const page = useRoute();
  const { theme, setTheme, unsaved } = useTheme();
  const [sidebarHidden, setSidebarHidden] = useState(false);
  const palette = useRef<PaletteHandle>(null);
  const drawer = useRef<HTMLDialogElement>(null);
  const drawerOpener = useOpener();
  const main = useRef<HTMLElement>(null);
  // False only while the page draws for the first time: a form drawn then
  // leaves the focus where the browser puts it, one drawn later takes it.
  const started = useRef(false);
  useEffect(() => {
    started.current = true;
  }, []);
  // Signing in moves on to the Overview: its heading takes the focus there.
  const toHeading = useRef(false);
  useLayoutEffect(() => {
    if (!toHeading.current || page.id !== "overview") return;
    toHeading.current = false;
    const heading = main.current?.querySelector("h1");
    if (heading) {
      heading.tabIndex = -1;
      heading.focus();
    }
  }, [page]);
  // A page opened from a dialog (the palette, the drawer) finds the keyboard
  // nowhere once the dialog closes: its heading takes it, as after signing in.
  // A place the page chose itself (a form's first field) is kept.
  const shown = useRef(page);
  useLayoutEffect(() => {
    if (shown.current === page) return;
    shown.current = page;
    const active = document.activeElement;
    if (active && active !== document.body && !active.closest("dialog:not([open])")) return;
    const heading = main.current?.querySelector("h1");
    if (heading) {
      heading.tabIndex = -1;
      heading.focus();
    }
  }, [page]);
  useKeptFocus(main, page);
  const notice = useRef<HTMLElement>(null);
  useClearBelow(notice, session.error !== "");

  // Layout effect: the first read goes out with the first draw, not a frame later.
  // useSession, called first, is already listening by then.
  useLayoutEffect(() => {
    session.start();
    return () => session.stop();
  }, [session]);

  const closeDrawer = useCallback(() => drawer.current?.close(), []);
  const closeBoth = useCallback(() => {
    drawerOpener.toPage();
    drawer.current?.close();
    palette.current?.close();
  }, []);
  const openPalette = useCallback(() => {
    drawer.current?.close();
    palette.current?.open();
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") {
        event.preventDefault();
        openPalette();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [openPalette]);

  const nav = { session, current: page, onNavigate: closeBoth, onIdentity: closeDrawer, onSearch: openPalette };

  let content;
  if (page.id === "overview") content = <Overview session={session} onExplore={openPalette} />;
  else if (page.id === "settings")
    content = (
      <>
        <h1>Settings</h1>
        <div class="columns">
          <SettingsPage
            session={session}
            arrived={started.current}
            onSignedIn={() => {
              toHeading.current = true;
            }}
          />
          <Appearance theme={theme} setTheme={setTheme} />
        </div>
      </>
    );
  else content = <Placeholder page={page} />;

  return (
    <>
      <a
        class="skip"
        href="#main"
        onClick={(event) => {
          // Focus moves; the address keeps naming the page.
          event.preventDefault();
          main.current?.focus();
        }}
      >
        Skip to main content
      </a>
      {!sidebarHidden && (
        <aside>
          <Nav {...nav} />
        </aside>
      )}
      <div class="workspace">
        <Header
          session={session}
          page={page}
          theme={theme}
          setTheme={setTheme}
          sidebarHidden={sidebarHidden}
          onToggleSidebar={() => setSidebarHidden(!sidebarHidden)}
          onMenu={() => {
            drawerOpener.remember();
            drawer.current?.showModal();
          }}
        />
        {unsaved && <Problem alert>Theme changes cannot be saved on this device.</Problem>}
        <main id="main" tabIndex={-1} ref={main}>
          {session.error && (
            <section class="notice" role="alert" ref={notice}>
              <Problem>{session.error}</Problem>
              <button
                type="button"
                disabled={session.busy}
                onClick={(event) => {
                  // The notice goes as the read starts: the focus moves to the
                  // content it stood over, not to the document's start.
                  if (document.activeElement === event.currentTarget) main.current?.focus();
                  void session.run({ kind: "current" });
                }}
              >
                Refresh
              </button>
            </section>
          )}
          {content}
        </main>
      </div>
      <dialog class="drawer" aria-label="Navigation" ref={drawer} onClose={() => drawerOpener.giveBack(drawer.current)}>
        <Nav {...nav} />
        <button type="button" class="close" aria-label="Close menu" onClick={closeDrawer}>
          <X />
        </button>
      </dialog>
      <Palette current={page} handle={palette} onNavigate={closeBoth} />
    </>
  );
}
