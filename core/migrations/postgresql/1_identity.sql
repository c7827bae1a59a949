CREATE TABLE accounts (
    id TEXT COLLATE "C" PRIMARY KEY,
    username TEXT COLLATE "C" NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    password_hash TEXT NOT NULL
);
CREATE TABLE workspaces (
    id TEXT COLLATE "C" PRIMARY KEY,
    name TEXT COLLATE "C" NOT NULL,
    shortcuts TEXT NOT NULL DEFAULT 'files,documents,inbox,calendar'
);
CREATE TABLE memberships (
    account_id TEXT COLLATE "C" NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    workspace_id TEXT COLLATE "C" NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('owner','member')),
    PRIMARY KEY (account_id,workspace_id)
);
CREATE TABLE sessions (
    digest TEXT COLLATE "C" PRIMARY KEY,
    account_id TEXT COLLATE "C" NOT NULL,
    workspace_id TEXT COLLATE "C" NOT NULL,
    expires_at BIGINT NOT NULL,
    FOREIGN KEY (account_id, workspace_id) REFERENCES memberships(account_id,workspace_id) ON DELETE CASCADE
);
CREATE INDEX session_expiry ON sessions(expires_at);
CREATE TABLE activity (
    id TEXT COLLATE "C" PRIMARY KEY,
    workspace_id TEXT COLLATE "C" NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
    event TEXT NOT NULL,
    created_at BIGINT NOT NULL
);
CREATE INDEX recent ON activity(workspace_id, created_at);
