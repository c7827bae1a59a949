ALTER TABLE memberships ADD COLUMN preferred INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX one_preferred_workspace ON memberships(account_id) WHERE preferred=1;
