import { ChevronRight, Menu, Moon, PanelLeft, Sun } from "lucide-preact";
import { initial } from "./initial";
import type { Page } from "./pages";
import type { Session } from "./session";
import type { Theme } from "./theme";

interface HeaderProps {
  session: Session;
  page: Page;
  theme: Theme;
  setTheme: (theme: Theme) => void;
  sidebarHidden: boolean;
  onToggleSidebar: () => void;
  onMenu: () => void;
}

/** The bar above the content: sidebar toggle or menu, breadcrumb, theme switch, avatar. */
export function Header({ session, page, theme, setTheme, sidebarHidden, onToggleSidebar, onMenu }: HeaderProps) {
  const active = session.active;
  const other = theme === "dark" ? "light" : "dark";
  return (
    <header>
      <button
        type="button"
        class="toggle"
        aria-label="Toggle sidebar"
        aria-expanded={!sidebarHidden}
        onClick={onToggleSidebar}
      >
        <PanelLeft />
      </button>
      <button type="button" class="mobile" aria-label="Open menu" onClick={onMenu}>
        <Menu />
      </button>
      <div class="crumb">
        {/* A name's own direction, so that the ellipsis cuts its end, not its start. */}
        <span dir="auto">{active ? active.name : "Workspace"}</span>
        <ChevronRight />
        <span>{page.name}</span>
      </div>
      <button type="button" aria-label={`Switch to ${other} theme`} onClick={() => setTheme(other)}>
        {theme === "dark" ? <Sun /> : <Moon />}
      </button>
      <a class="avatar" href="#settings" aria-label="Workspace settings">
        {initial(session.view?.name)}
      </a>
    </header>
  );
}
