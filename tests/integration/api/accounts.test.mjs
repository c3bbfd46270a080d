// Panel accounts over "/api": Login, Register, ChangePassword, EditPaneUser, panelUserList.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { databases, startApiServer, api, call, API_SECRET, ADMIN_PASSWORD, loginAdmin, newAccount } from './harness.mjs';

const ACCESS_KEY = /^[0-9a-v]{20}$/;

for (const db of databases()) {
  describe(`API panel accounts on ${db.name}`, () => {
    let server, admin;
    before(async () => {
      server = await startApiServer(db);
      admin = await loginAdmin(server);
    });
    after(async () => { await server?.stop(); });

    const login = (UserName, Password) => api(server, 'Login', { UserName, Password });
    const works = async (guid) => (await call(server, 'UserActiveMeets', {}, guid)).json.Status === 'ok';

    test('the seeded administrator logs in without changing its access key', async () => {
      const again = await loginAdmin(server);
      assert.deepEqual(again, admin);
      assert.equal(admin.Role, 1);
      assert.equal(admin.UserName, 'admin');
      assert.match(admin.GUID, ACCESS_KEY);
      assert.deepEqual(await login('admin', 'wrong'), { Status: 'passNotMatch' });
      assert.deepEqual(await login('nobody', ADMIN_PASSWORD), { Status: 'userNameNotFound' });
      assert.deepEqual(await login('ADMIN', ADMIN_PASSWORD), { Status: 'userNameNotFound' });
      // An empty user name is checked against the first account.
      assert.equal((await login('', ADMIN_PASSWORD)).Status, 'ok');
      assert.deepEqual(await login('', 'wrong'), { Status: 'passNotMatch' });
    });

    test('Register normalises the texts and refuses a taken user name', async () => {
      const r = await api(server, 'Register', { Name: ' Alice A. ', UserName: ' alice ', Password: ' secret pw ' });
      assert.equal(r.Status, 'ok');
      assert.equal(r.UserName, 'alice');
      assert.equal(r.Name, 'Alice A.');
      assert.equal(r.Role, undefined, 'role 0 is left out');
      assert.match(r.ID, ACCESS_KEY);
      assert.match(r.GUID, ACCESS_KEY);
      assert.ok(await works(r.GUID), 'the new access key works at once');

      assert.deepEqual(await api(server, 'Register', { UserName: 'alice', Password: 'x' }), { Status: 'userExist' });
      assert.deepEqual(await login('alice', ' secret pw '), { Status: 'passNotMatch' });
      assert.equal((await login('alice', 'secret pw')).Status, 'ok');

      const long = await api(server, 'Register', { UserName: 'u'.repeat(3000), Name: 'é'.repeat(60), Password: 'p'.repeat(60) });
      assert.equal(long.UserName, 'u'.repeat(49));
      assert.equal(long.Name, 'é'.repeat(49));
      assert.equal((await login('u'.repeat(49), 'p'.repeat(49))).Status, 'ok');
      assert.ok(!server.output.includes('secret pw'), 'passwords never reach the log');
      assert.match(server.output, /add  user: /);
    });

    test('ChangePassword renews the access key and ends the previous one', async () => {
      const bob = await newAccount(server, 'bob', 'first-pw');
      const cases = [
        [undefined, 'long enough', 'badRequest'],
        [API_SECRET, 'long enough', 'badRequest'],
        [bob.GUID, 'abc', 'badRequest'],
      ];
      for (const [secret, Password, status] of cases) {
        assert.deepEqual(await api(server, 'ChangePassword', { Password }, secret), { Status: status });
      }
      assert.ok(await works(bob.GUID), 'refused changes leave the key alone');

      const r = await api(server, 'ChangePassword', { Password: ' 123456789012345678901234567890' }, bob.GUID);
      assert.equal(r.Status, 'ok');
      assert.equal(r.User.ID, bob.ID);
      assert.equal(r.User.Password, undefined);
      assert.notEqual(r.User.GUID, bob.GUID);
      assert.equal((await call(server, 'UserActiveMeets', {}, bob.GUID)).json.Status, 'SecretNotValid');
      assert.ok(await works(r.User.GUID));
      assert.deepEqual(await login('bob', 'first-pw'), { Status: 'passNotMatch' });
      assert.equal((await login('bob', '1234567890123456789')).Status, 'ok', 'cut to 20, then trimmed');
    });

    test('EditPaneUser: ordinary accounts edit themselves, administrators anyone', async () => {
      const carol = await newAccount(server, 'carol', 'carol-pw');
      const dave = await newAccount(server, 'dave', 'dave-pw');
      const refused = [
        ['anonymous', undefined, { ID: carol.ID, GUID: carol.GUID }],
        ['own ID, another account\'s key', carol.GUID, { ID: carol.ID, GUID: dave.GUID }],
        ['own ID, empty key', carol.GUID, { ID: carol.ID, GUID: '' }],
        ['another ID', carol.GUID, { ID: dave.ID, GUID: dave.GUID }],
        ['unknown key', API_SECRET, { ID: dave.ID, GUID: 'no-such-key' }],
        ['undecodable', carol.GUID, { ID: 5 }],
      ];
      for (const [what, secret, data] of refused) {
        assert.deepEqual(await api(server, 'EditPaneUser', { UserName: 'hijacked', ...data }, secret), { Status: 'badRequest' }, what);
      }
      assert.ok(await works(carol.GUID) && await works(dave.GUID), 'nothing changed');
      assert.deepEqual(await login('hijacked', 'carol-pw'), { Status: 'userNameNotFound' });

      const own = await api(server, 'EditPaneUser',
        { ID: carol.ID, GUID: carol.GUID, UserName: ' carol2 ', Name: 'Carol', Password: '', EditMyAccount: 1 }, carol.GUID);
      assert.equal(own.Status, 'ok');
      assert.equal(own.EditMyAccount, 1);
      assert.equal(own.UserName, 'carol2');
      assert.notEqual(own.GUID, carol.GUID);
      assert.equal((await login('carol2', 'carol-pw')).Status, 'ok', 'an empty password keeps the old one');
      assert.equal(await works(carol.GUID), false);

      const byAdmin = await api(server, 'EditPaneUser',
        { ID: dave.ID, GUID: dave.GUID, UserName: 'dave', Name: '', Password: ' new-dave-pw ' }, admin.GUID);
      assert.equal(byAdmin.Status, 'ok');
      assert.equal(byAdmin.ID, dave.ID);
      assert.equal(byAdmin.Name, undefined);
      assert.equal(await works(dave.GUID), false, 'the edited account\'s previous key stops working');
      assert.ok(await works(byAdmin.GUID));
      assert.equal((await login('dave', 'new-dave-pw')).Status, 'ok');
    });

    test('panelUserList is for administrators and never carries a password', async () => {
      const erin = await newAccount(server, 'erin');
      assert.deepEqual(await api(server, 'panelUserList', {}, erin.GUID), { Status: 'no' });
      assert.deepEqual(await api(server, 'panelUserList', {}), { Status: 'no' });
      const list = await api(server, 'panelUserList', { Size: -1 }, admin.GUID);
      assert.equal(list.Status, 'ok');
      assert.equal(list.Count, list.Data.length);
      assert.equal(list.Data[0].UserName, 'erin', 'newest first');
      for (const account of list.Data) assert.equal(account.Password, undefined);
      const page = await api(server, 'panelUserList', { Page: 1, Size: 2, SortBy: 'UserName', SortDir: 'asc' }, API_SECRET);
      assert.deepEqual(page.Data.map((a) => a.UserName), ['admin', 'alice']);
      assert.deepEqual(await api(server, 'panelUserList', { SortBy: 'Password; DROP' }, API_SECRET), { Status: 'no' });
    });
  });
}
