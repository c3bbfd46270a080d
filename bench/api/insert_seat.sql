-- pgbench script: one row of the seat table's shape per transaction, with
-- fresh 20-character keys, as "Join" stores it.
INSERT INTO bench_seat ("MeetInfoID", "UserName", "JoinRole", "MeetTitle", "ID", "PID", "IsDelete",
                        "InsertDate", "IsHidden", "Predefined", "Block", "PermissionStr", "PanelUserID",
                        "IsRecorder", "RecordType")
VALUES (2, 'bench user', 0, 'bench', substr(md5(random()::text), 1, 20), substr(md5(random()::text), 1, 20), 0,
        extract(epoch from now())::bigint, false, false, false, '', '', false, '');
