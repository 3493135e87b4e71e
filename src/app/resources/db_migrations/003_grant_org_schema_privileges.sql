-- What the application role needs on the organisation schema: use it, read
-- and write every table, draw keys from every sequence, and the same for
-- tables and sequences the migrating role creates later.
-- The two placeholders, schema and app_role in braces, become quoted
-- identifiers. Write them only inside statements, never in a comment, where a
-- line break in a name would end the comment. Statements are cut at each
-- semicolon, so none may hold one inside.
-- Every statement is harmless when the application role itself runs it: a
-- grant it holds no grant option for only warns, and default privileges it
-- alters are its own.
GRANT USAGE ON SCHEMA {schema} TO {app_role};
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA {schema} TO {app_role};
GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA {schema} TO {app_role};
ALTER DEFAULT PRIVILEGES IN SCHEMA {schema} GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO {app_role};
ALTER DEFAULT PRIVILEGES IN SCHEMA {schema} GRANT USAGE, SELECT, UPDATE ON SEQUENCES TO {app_role};
