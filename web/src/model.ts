// Shapes that cross between the page and the core.

export type PageId =
  | "overview"
  | "apps"
  | "files"
  | "documents"
  | "inbox"
  | "calendar"
  | "projects"
  | "social"
  | "business"
  | "finance"
  | "settings";

export type Action =
  | { kind: "current" }
  | { kind: "register"; username: string; password: string; name: string; workspace: string }
  | { kind: "login"; username: string; password: string }
  | { kind: "logout" }
  | { kind: "profile"; name: string }
  | { kind: "create"; name: string }
  | { kind: "switch"; id: string }
  | { kind: "rename"; id: string; name: string }
  | { kind: "shortcuts"; id: string; pages: string[] };

export interface Workspace {
  id: string;
  name: string;
  role: string;
}

export interface Event {
  event: string;
  timestamp: number;
}

export interface View {
  username: string;
  name: string;
  active: string;
  workspaces: Workspace[];
  shortcuts: string[];
  activity: Event[];
}

export type ErrorCode = "invalid" | "credentials" | "taken" | "unauthorized" | "forbidden" | "busy" | "internal";
