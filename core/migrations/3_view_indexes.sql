CREATE INDEX membership_roles ON memberships(account_id,workspace_id,role);
CREATE INDEX workspace_rows ON workspaces(id,name,shortcuts);
CREATE INDEX recent_activity ON activity(workspace_id,created_at,id,event);
DROP INDEX recent;
