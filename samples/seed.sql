-- Demo data: the report definition of the report type SURG and three users.
-- Runs on SQLite (sqlite3 zavuda.db < seed.sql) and on PostgreSQL (psql -f seed.sql) once the
-- agent's schema exists; rows already present are left alone, so it can run at every start.
--
-- A section with text raises the report's status to the section's status when that status is
-- stronger (smaller status_priority) than the current one. HIST has no status: the clinical
-- history that comes with the order does not advance the case.

INSERT INTO reportdef (report_type, section_id, "sequence", section_title, short_title, read_only,
                       "required", sign_out, status, status_priority, to_his, assign_to)
VALUES ('SURG', 'HIST',  1, 'Clinical history',        'History', 'N', 'N', 'N', '',              99, 'Y', ''),
       ('SURG', 'GROSS', 2, 'Gross description',       'Gross',   'N', 'Y', 'N', '<Grossed>',      3, 'Y', ''),
       ('SURG', 'MICRO', 3, 'Microscopic description', 'Micro',   'N', 'N', 'N', '<Preliminary>',  2, 'Y', ''),
       ('SURG', 'DX',    4, 'Diagnosis',               'Dx',      'N', 'Y', 'Y', '<Signed>',       1, 'Y', '')
ON CONFLICT DO NOTHING;

-- physician_id is the IS's code for the physician (OBR-16, OBR-31, OBR-32 of an order); id is the
-- user id of the report database that the agent stores as attending and owner.
INSERT INTO users (id, "authorization", "password", enrollid, lastname, firstname, middlename,
                   prefixname, suffixname, degreename, physician_id)
VALUES ('knakamura', 'physician',   '', '', 'NAKAMURA', 'KEN',   'T', 'DR', '', 'MD', '5501'),
       ('akaur',     'pathologist', '', '', 'KAUR',     'AMRIT', '',  'DR', '', 'MD', '5502'),
       ('bmoreau',   'pathologist', '', '', 'MOREAU',   'BRUNO', '',  'DR', '', 'MD', '5503')
ON CONFLICT DO NOTHING;
