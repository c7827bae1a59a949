CREATE INDEX membership_roles ON memberships(account_id,workspace_id) INCLUDE (role);
CREATE INDEX recent_activity ON activity(workspace_id,created_at,id) INCLUDE (event);
DROP INDEX recent;
