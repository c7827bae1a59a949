import type { ComponentType } from "preact";
import {
  AtSign,
  Blocks,
  BriefcaseBusiness,
  CalendarDays,
  FileSpreadsheet,
  Folder,
  Inbox,
  LayoutDashboard,
  PanelsTopLeft,
  Settings,
  Wallet,
} from "lucide-preact";
import type { PageId } from "./model";

export interface Page {
  id: PageId;
  group: "Workspace" | "Work" | "Account";
  name: string;
  icon: ComponentType<Record<string, unknown>>;
  description?: string;
}

export const catalog: readonly Page[] = [
  { id: "overview", group: "Workspace", name: "Overview", icon: LayoutDashboard },
  {
    id: "apps",
    group: "Workspace",
    name: "Connected Apps",
    icon: Blocks,
    description: "No apps are connected. Provider authorization and sync are planned for a later release.",
  },
  {
    id: "files",
    group: "Workspace",
    name: "Files",
    icon: Folder,
    description: "Browse files across storage providers once connections are available.",
  },
  {
    id: "documents",
    group: "Workspace",
    name: "Docs & Sheets",
    icon: FileSpreadsheet,
    description: "Find documents and open them in their original editors.",
  },
  {
    id: "inbox",
    group: "Workspace",
    name: "Unified Inbox",
    icon: Inbox,
    description: "Browse mail and messages from authorized accounts.",
  },
  {
    id: "calendar",
    group: "Workspace",
    name: "Calendar",
    icon: CalendarDays,
    description: "See meetings from multiple calendars in a single view.",
  },
  {
    id: "projects",
    group: "Work",
    name: "Projects",
    icon: PanelsTopLeft,
    description: "Bring tasks, deadlines and documents together by project.",
  },
  {
    id: "social",
    group: "Work",
    name: "Social Workspace",
    icon: AtSign,
    description: "Plan content across your social channels.",
  },
  {
    id: "business",
    group: "Work",
    name: "Business",
    icon: BriefcaseBusiness,
    description: "Link contacts and companies to projects and documents.",
  },
  {
    id: "finance",
    group: "Work",
    name: "Finance",
    icon: Wallet,
    description: "Review transactions from authorized financial accounts.",
  },
  { id: "settings", group: "Account", name: "Settings", icon: Settings },
];

// Older addresses that still lead somewhere.
const aliases: Record<string, PageId> = {
  "#dashboard": "overview",
  "#customers": "business",
  "#tasks": "projects",
  "#finances": "finance",
  "#analytics": "overview",
};

/** The page for a location hash (with its "#"); Overview when nothing matches exactly. */
export function lookup(hash: string): Page {
  const id = Object.hasOwn(aliases, hash) ? aliases[hash] : hash.slice(1);
  return catalog.find((page) => page.id === id) ?? catalog[0];
}

/** Pages whose name contains the trimmed query, ignoring case, in catalog order. */
export function matches(query: string): Page[] {
  const needle = query.trim().toLowerCase();
  return catalog.filter((page) => page.name.toLowerCase().includes(needle));
}

/** The nine pages that may stand in a quick-access list. */
export const shortcutPages: readonly Page[] = catalog.filter(
  (page) => page.id !== "overview" && page.id !== "settings",
);

export const defaultShortcuts: readonly PageId[] = ["files", "documents", "inbox", "calendar"];
