// The desktop page in a real headless Chromium, against a stand-in bridge that replays state
// records and records the calls. Each test keeps a screenshot of what it checked.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { openPage, closeBrowser, setState, tick, settle, calls, shot } = require('./support');
const { states, device, event, FEED, ADB_MISSING, INSTALL_HINT, HOME, APK, DEFAULT_SERVER } = require('./states');

after(closeBrowser);

// Opens the page, runs the test body, then checks that nothing was written to the console.
function pageTest(name, state, answers, body) {
  test(name, async () => {
    const { page, context, problems } = await openPage(state, answers);
    try {
      await body(page);
      assert.deepEqual(problems, [], 'console errors or failed requests');
    } finally {
      await context.close();
    }
  });
}

const visible = (page, selector) => page.locator(selector).isVisible();
const text = (page, selector) => page.locator(selector).innerText();

pageTest('fonts load from the page folder and the page shows the first-time setup', states.firstRun(), {}, async (page) => {
  assert.equal(await page.evaluate(() => document.fonts.check('13px Geist')), true, 'Geist loaded');
  assert.equal(await page.evaluate(() => document.fonts.check('12px "Geist Mono"')), true, 'Geist Mono loaded');
  assert.equal(await visible(page, '#setup'), true);
  assert.equal(await visible(page, '#dash'), false);
  assert.equal(await visible(page, '#actions'), false);
  assert.equal(await text(page, '#version'), 'v0.2.2');
  assert.equal(await page.locator('#connect-paste').isDisabled(), true, 'nothing to connect with yet');
  await shot(page, '01-setup');
});

pageTest('a pasted command line is parsed, shown masked and connected', states.firstRun(), {
  parse_command: {
    __cases: [['--token', { server: 'https://cloud.example/api', token: 'qoxn_4f1c9a7e2b3d5a6c' }]],
    __default: { server: '', token: '' },
  },
  connect: { ok: true, error: '' },
}, async (page) => {
  const command = 'qox-agent --server https://cloud.example/api --token qoxn_4f1c9a7e2b3d5a6c';
  await page.locator('#command').fill(command);
  await tick(page, 200);
  assert.deepEqual((await calls(page, 'parse_command')).map((c) => c.args), [[command]]);
  const shown = await text(page, '#parsed-token');
  assert.equal(shown, 'qoxn_••••••••5a6c');
  assert.ok(!(await page.content()).includes('4f1c9a7e2b3d5a6c'), 'the whole token never reaches the page');
  assert.equal(await text(page, '#parsed-server'), 'https://cloud.example/api');
  await shot(page, '02-setup-pasted');

  await page.locator('#connect-paste').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'connect')).map((c) => c.args), [['qoxn_4f1c9a7e2b3d5a6c', 'https://cloud.example/api']]);
  assert.equal(await page.locator('#command').inputValue(), '', 'the pasted token is not kept in the form');

  await setState(page, states.online());
  assert.equal(await visible(page, '#dash'), true);
  assert.equal(await visible(page, '#setup'), false);
  await shot(page, '03-online');
});

pageTest('a command without a server uses the default, one without a token cannot connect', states.firstRun(), {
  parse_command: { __cases: [['qoxn_', { server: '', token: 'qoxn_short' }]], __default: { server: '', token: '' } },
}, async (page) => {
  await page.locator('#command').fill('hello world');
  await tick(page, 200);
  assert.equal(await text(page, '#parsed-token'), '没在命令里找到令牌');
  assert.equal(await page.locator('#connect-paste').isDisabled(), true);
  await page.locator('#command').fill('qoxn_short');
  await tick(page, 200);
  assert.equal(await text(page, '#parsed-server'), `默认：${DEFAULT_SERVER}`);
  assert.equal(await text(page, '#parsed-token'), 'qoxn_•••••', 'a short token shows no characters of its own');
  assert.equal(await page.locator('#connect-paste').isDisabled(), false);
});

pageTest('a failed connect shows its error inline, and a failing call shows the failure', states.firstRun(), {
  connect: {
    __cases: [['bad', { ok: false, error: '令牌格式不对，应该以 qoxn_ 开头' }]],
    __default: { __error: '无法保存令牌：系统钥匙串服务没有运行' },
  },
}, async (page) => {
  await page.locator('#tab-manual').click();
  assert.equal(await visible(page, '#form-manual'), true);
  assert.equal(await page.locator('#server-input').getAttribute('placeholder'), DEFAULT_SERVER);
  await page.locator('#token-input').fill('bad');
  await page.locator('#token-input').press('Enter');
  await settle(page);
  assert.deepEqual((await calls(page, 'connect')).map((c) => c.args), [['bad', '']]);
  assert.equal(await text(page, '#connect-error'), '令牌格式不对，应该以 qoxn_ 开头');
  await shot(page, '04-connect-error');

  await page.locator('#token-input').fill('qoxn_okay_but_store_fails');
  await page.locator('#server-input').fill('https://cloud.example/api');
  await page.locator('#connect-manual').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'connect')).at(-1).args, ['qoxn_okay_but_store_fails', 'https://cloud.example/api']);
  assert.equal(await text(page, '#connect-error'), '无法保存令牌：系统钥匙串服务没有运行');
  assert.equal(await page.locator('#connect-manual').isDisabled(), false, 'the button comes back after a failure');
});

pageTest('the adb-missing text is one selectable multi-line block, not repeated by the connect error', states.firstRun(), {
  parse_command: { server: '', token: 'qoxn_4f1c9a7e2b3d5a6c' },
  connect: { ok: false, error: ADB_MISSING },
}, async (page) => {
  await page.locator('#command').fill('qoxn_4f1c9a7e2b3d5a6c');
  await tick(page, 200);
  await page.locator('#connect-paste').click();
  await settle(page);
  await setState(page, states.adbMissing());
  assert.equal(await visible(page, '#setup-error'), true);
  assert.equal(await page.locator('#setup-error-text').textContent(), ADB_MISSING);
  const lines = await page.evaluate(() => {
    const el = document.getElementById('setup-error-text');
    return Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
  });
  assert.ok(lines >= 3, `shown on ${lines} lines`);
  assert.equal(await page.locator('#setup-error-text').evaluate((el) => getComputedStyle(el).userSelect), 'text');
  assert.equal(await visible(page, '#connect-error'), false);
  await shot(page, '05-adb-missing');

  // The same block on the dashboard after a continue that found no adb.
  await setState(page, { ...states.paused(), setup_error: ADB_MISSING });
  assert.equal(await visible(page, '#setup-error'), true);
  await setState(page, states.paused());
  assert.equal(await visible(page, '#setup-error'), false);
});

pageTest('the dashboard shows state, headline, server, figures and last error', states.online({ last_error: '' }), {}, async (page) => {
  assert.equal(await page.locator('#conn').getAttribute('data-conn'), 'online');
  assert.equal(await text(page, '#conn-text'), '在线');
  assert.equal(await text(page, '#headline'), '正在采集');
  assert.equal(await text(page, '#server'), 'orvex.example');
  assert.equal(await text(page, '#completed'), '128');
  assert.equal(await text(page, '#last-error-text'), '无');
  const numerals = await page.locator('#completed').evaluate((el) => getComputedStyle(el).fontVariantNumeric);
  assert.equal(numerals, 'tabular-nums');

  await setState(page, states.unreachable());
  assert.equal(await page.locator('#conn').getAttribute('data-conn'), 'error');
  assert.equal(await text(page, '#conn-text'), '出错', 'the state is written out, not only coloured');
  assert.equal(await text(page, '#headline'), '连不上服务器');
  // Words for staff; the technical text one click away, never in their place.
  assert.equal(await text(page, '#last-error-text'), '连不上服务器');
  await page.locator('#last-error').click();
  assert.equal(await page.locator('#last-error').getAttribute('aria-expanded'), 'true');
  assert.equal(await text(page, '#last-error-text'), '连不上服务器\n无法连接云端（ConnectionRefused）');
  await shot(page, '06-unreachable');
});

pageTest('phones show label, state, detail, progress and each input-method fix', states.online(), {
  install_hint: { text: INSTALL_HINT, url: HOME },
  open_url: { ok: true },
  enable_ime: { ok: false, error: '启用输入法失败：Error: Unknown input method' },
}, async (page) => {
  const cards = page.locator('#device-list > li');
  assert.equal(await cards.count(), 6);
  assert.equal(await text(page, '#device-count'), '6');
  const card = (serial) => page.locator(`#device-list > li[data-serial="${serial}"]`);

  // Collecting: its task's title and a progress bar at half way.
  const busy = card('R5CT1234ABC');
  assert.equal(await busy.getAttribute('data-state'), 'busy');
  assert.equal(await busy.locator('.badge-text').innerText(), '采集中');
  assert.equal(await busy.locator('.dev-detail').innerText(), '迪奥真我香水');
  assert.equal(await busy.locator('.bar').evaluate((el) => el.style.getPropertyValue('--p')), '0.500');
  assert.equal(await busy.locator('.bar').isVisible(), true);

  // Offline, emulator, undetermined readiness.
  assert.equal(await card('0123456789').locator('.badge-text').innerText(), '离线');
  assert.equal(await card('0123456789').locator('.dev-detail').innerText(), '未授权或已断开');
  assert.equal(await card('emulator-5554').locator('.badge-text').innerText(), '已跳过');
  assert.equal(await card('emulator-5554').locator('.problems').innerText(), '模拟器采不到价格');
  assert.equal(await card('Z9Y8X7').locator('.chip[data-part="ime"] .chip-text').textContent(), 'ADBKeyboard 输入法：未知');
  assert.equal(await card('Z9Y8X7').locator('.problems').isVisible(), false);

  // ime_missing: the install hint with the project address and the APK address, both through open_url.
  const missing = card('8A7X0042');
  assert.equal(await missing.locator('.problems').innerText(), '没装 ADBKeyboard，中文搜索词输不进去');
  assert.equal(await missing.locator('.chip[data-part="ime"] .chip-text').textContent(), 'ADBKeyboard 输入法：没装');
  assert.equal(await missing.locator('.enable-ime').isVisible(), false);
  await missing.locator('summary').click();
  await settle(page);
  assert.equal(await missing.locator('.hint').textContent(), INSTALL_HINT);
  assert.equal((await calls(page, 'install_hint')).length, 1, 'the hint is asked for once');
  await shot(page, '07-devices-hint');
  await missing.locator('.open-home').click();
  await missing.locator('.hint button.link').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'open_url')).map((c) => c.args), [[HOME], [APK]]);
  assert.match(await text(page, '#notice'), /已在浏览器中打开/);

  // ime_disabled: the enable button, its error, and a retry that succeeds.
  const disabled = card('HQ55AA01');
  assert.equal(await disabled.locator('.chip[data-part="ime"] .chip-text').textContent(), 'ADBKeyboard 输入法：未启用');
  assert.equal(await disabled.locator('.enable-ime').innerText(), '启用输入法');
  assert.equal(await disabled.locator('.fix-install').isVisible(), false);
  await disabled.locator('.enable-ime').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'enable_ime')).map((c) => c.args), [['HQ55AA01']]);
  assert.equal(await disabled.locator('.fix-msg').innerText(), '启用输入法失败：Error: Unknown input method');
  await tick(page);
  assert.equal(await disabled.locator('.fix-msg').innerText(), '启用输入法失败：Error: Unknown input method', 'the error survives a poll');
  await shot(page, '08-devices-enable-error');

  await page.evaluate(() => { window.__qox.answers.enable_ime = { ok: true, error: '' }; });
  await disabled.locator('.enable-ime').click();
  await settle(page);
  assert.match(await disabled.locator('.fix-msg').innerText(), /已启用/);
  // The next listing reports the method enabled: the fix goes away.
  const fixed = states.online();
  fixed.devices = fixed.devices.map((d) => (d.serial === 'HQ55AA01' ? { ...d, problems: [], fixable: '', ime_enabled: true } : d));
  await setState(page, fixed);
  assert.equal(await disabled.locator('.fix-enable').isVisible(), false);
  assert.equal(await disabled.locator('.chip[data-part="ime"] .chip-text').textContent(), 'ADBKeyboard 输入法：已启用');
});

pageTest('an input-method fix keeps the page polling while enable_ime is slow', states.online(), {
  enable_ime: { ok: true, error: '' },
}, async (page) => {
  await page.evaluate(() => { window.__qox.hold.enable_ime = true; });
  const disabled = page.locator('#device-list > li[data-serial="HQ55AA01"]');
  await disabled.locator('.enable-ime').click();
  await settle(page);
  assert.equal(await disabled.locator('.enable-ime').innerText(), '正在启用…');
  assert.equal(await disabled.locator('.enable-ime').isDisabled(), true);
  const before = (await calls(page, 'get_state')).length;
  await tick(page, 3000);
  assert.ok((await calls(page, 'get_state')).length >= before + 3, 'polls go on');
  await disabled.locator('.enable-ime').click({ force: true });
  assert.equal((await calls(page, 'enable_ime')).length, 1, 'no second call while the first runs');
  await page.evaluate(() => window.__qox.release('enable_ime'));
  await settle(page);
  assert.match(await disabled.locator('.fix-msg').innerText(), /已启用/);
});

pageTest('the feed lists events newest first, adds new ones on top and keeps the rows it has', states.online(), {}, async (page) => {
  const rows = page.locator('#feed > li');
  assert.equal(await rows.count(), FEED.length);
  assert.equal(await rows.nth(0).locator('.msg').innerText(), '采集完成 · 迪奥真我香水 ¥309');
  assert.equal(await rows.nth(0).locator('time').innerText(), '09:41');
  assert.equal(await rows.nth(0).locator('.sr').textContent(), '完成', 'the level is named, not only coloured');
  assert.equal(await rows.nth(2).locator('.sr').textContent(), '错误');
  assert.equal(await rows.nth(4).locator('.sr').textContent(), '注意');
  assert.equal(await rows.nth(1).locator('.sr').textContent(), '信息');
  await page.evaluate(() => { document.querySelector('#feed > li:last-child').dataset.mark = 'kept'; });
  const heights = await rows.evaluateAll((els) => els.map((el) => el.getBoundingClientRect().height));
  assert.equal(new Set(heights).size, 1, 'rows have one fixed height');

  const next = states.online({ events: [event('09:43', 'info', '领到任务 · 小样 5ml'), ...FEED] });
  await setState(page, next);
  assert.equal(await rows.count(), FEED.length + 1);
  assert.equal(await rows.nth(0).locator('.msg').innerText(), '领到任务 · 小样 5ml');
  assert.equal(await page.locator('#feed > li:last-child').getAttribute('data-mark'), 'kept', 'old rows are kept, not redrawn');

  // A full feed of 300: the oldest drops off as a new one comes.
  const many = Array.from({ length: 300 }, (_, i) => event('08:00', i % 2 ? 'info' : 'ok', `事件 ${300 - i}`));
  await setState(page, states.online({ events: many }));
  assert.equal(await rows.count(), 300);
  // Someone reading further down keeps their place when new events arrive.
  await page.locator('#feed').evaluate((el) => { el.scrollTop = 260; });
  const firstVisible = await page.locator('#feed').evaluate((el) => document.elementFromPoint(el.getBoundingClientRect().left + 60, el.getBoundingClientRect().top + 10).closest('li').innerText);
  await setState(page, states.online({ events: [event('08:01', 'ok', '事件 302'), event('08:01', 'ok', '事件 301'), ...many.slice(0, 298)] }));
  assert.equal(await rows.count(), 300);
  assert.equal(await rows.nth(0).locator('.msg').innerText(), '事件 302');
  assert.equal(await rows.nth(299).locator('.msg').innerText(), '事件 3');
  const stillVisible = await page.locator('#feed').evaluate((el) => document.elementFromPoint(el.getBoundingClientRect().left + 60, el.getBoundingClientRect().top + 10).closest('li').innerText);
  assert.equal(stillVisible, firstVisible);
  await shot(page, '09-feed-full');

  // A new Runner starts a new feed.
  await setState(page, states.online({ events: [event('10:00', 'ok', '已连接 · 1 台手机就绪')] }));
  assert.equal(await rows.count(), 1);
});

pageTest('pause, continue and forget call the client and forget asks once', states.online(), {
  disconnect: { ok: true },
  resume: { ok: false, error: '还没有保存的令牌' },
  forget: { ok: true },
  is_running: false,
}, async (page) => {
  assert.equal(await text(page, '#toggle-text'), '暂停采集');
  await page.locator('#toggle').click();
  await settle(page);
  assert.equal((await calls(page, 'disconnect')).length, 1);
  await setState(page, states.paused());
  assert.equal(await text(page, '#toggle-text'), '继续采集');
  assert.equal(await text(page, '#conn-text'), '已暂停');
  await shot(page, '10-paused');
  await page.locator('#toggle').click();
  await settle(page);
  assert.equal((await calls(page, 'resume')).length, 1);
  assert.equal(await text(page, '#notice'), '还没有保存的令牌');

  // After the cloud rejected the token the loop has ended: continue is offered.
  await setState(page, states.rejected());
  assert.equal(await text(page, '#toggle-text'), '继续采集');
  await shot(page, '11-rejected');
  // While the loop keeps retrying an unreachable cloud, pause is offered.
  await page.evaluate(() => { window.__qox.answers.is_running = true; });
  await setState(page, states.unreachable());
  assert.equal(await text(page, '#toggle-text'), '暂停采集');

  // Forget: the first press only asks; cancel (also by Escape) leaves the token alone.
  await page.locator('#forget').click();
  assert.equal(await visible(page, '#forget-confirm'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'forget-no', 'the safe answer has the focus');
  await shot(page, '12-forget-confirm');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#forget-confirm'), false);
  assert.equal((await calls(page, 'forget')).length, 0);
  await page.locator('#forget').click();
  await page.locator('#forget-yes').click();
  await settle(page);
  assert.equal((await calls(page, 'forget')).length, 1);
  await setState(page, states.firstRun());
  assert.equal(await visible(page, '#setup'), true);
});

pageTest('data folder opens through the client and its failure is said in words, the opener\'s own one click away', states.online(), {
  open_data_dir: {
    ok: false,
    error: '这台电脑没有设置用哪个程序打开文件夹。文件夹在：/root/.local/share/quillmere-orvex-agent',
    detail: 'xdg-open 退出码 3：xdg-open: no method available for opening \'/root/.local/share/quillmere-orvex-agent\'',
  },
}, async (page) => {
  await page.locator('#open-data').click();
  await settle(page);
  assert.equal((await calls(page, 'open_data_dir')).length, 1);
  assert.equal(await text(page, '#notice'), '打不开数据文件夹：这台电脑没有设置用哪个程序打开文件夹。文件夹在：/root/.local/share/quillmere-orvex-agent');
  assert.equal(await page.locator('#notice').getAttribute('data-tone'), 'err');
  assert.equal(await visible(page, '#notice-detail'), false, 'the opener\'s own words are not the sentence');
  await page.locator('#notice-more').click();
  assert.match(await text(page, '#notice-detail'), /no method available/);
  await shot(page, '25-open-folder-failed');
});

pageTest('polls about once a second, never more than one at a time, and survive a failing call', states.online(), {}, async (page) => {
  const before = (await calls(page, 'get_state')).length;
  await tick(page, 5000);
  const five = (await calls(page, 'get_state')).length - before;
  assert.ok(five >= 4 && five <= 6, `${five} polls in five seconds`);

  await page.evaluate(() => { window.__qox.hold.get_state = true; });
  await tick(page, 1000);
  const held = (await calls(page, 'get_state')).length;
  await tick(page, 10000);
  assert.equal((await calls(page, 'get_state')).length, held, 'no call while one is unanswered');
  await page.evaluate(() => { window.__qox.hold.get_state = false; window.__qox.release('get_state'); });
  await settle(page);
  await tick(page, 1000);
  assert.equal((await calls(page, 'get_state')).length, held + 1);

  await page.evaluate(() => { window.__qox.state = { __error: 'bridge gone' }; });
  await tick(page);
  assert.equal(await text(page, '#bridge-error'), '读取状态失败：bridge gone');
  await page.evaluate(() => { window.__qox.state = null; });
  await setState(page, states.online());
  assert.equal(await visible(page, '#bridge-error'), false);
});

pageTest('a poll does not move anything on screen when nothing changed', states.online(), {}, async (page) => {
  const layout = () => page.evaluate(() => [...document.querySelectorAll('#dash *')].map((el) => {
    const r = el.getBoundingClientRect();
    return `${r.x},${r.y},${r.width},${r.height}`;
  }).join(';'));
  const first = await layout();
  const mutations = await page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((list) => { window.__mutations += list.length; })
      .observe(document.getElementById('dash'), { subtree: true, childList: true, characterData: true, attributes: true });
    return 0;
  });
  await tick(page, 3000);
  assert.equal(await layout(), first);
  assert.equal(await page.evaluate(() => window.__mutations), mutations, 'an unchanged state changes no node');

  // Busy progress moves only the bar; the card keeps its height.
  const heightBefore = await page.locator('#device-list > li').first().evaluate((el) => el.offsetHeight);
  const moved = states.online();
  moved.devices = moved.devices.map((d, i) => (i === 0 ? { ...d, progress: 0.6125 } : d));
  await setState(page, moved);
  assert.equal(await page.locator('#device-list > li').first().evaluate((el) => el.offsetHeight), heightBefore);
});

pageTest('keyboard: every control is reachable and shows a focus ring', states.online(), {}, async (page) => {
  const seen = new Set();
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press('Tab');
    const info = await page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      return { id: el.id || el.className || el.tagName, outline: style.outlineStyle };
    });
    if (info.id === 'BODY') continue;  // past the last control the focus leaves the page
    seen.add(info.id);
    assert.notEqual(info.outline, 'none', `${info.id} has a focus ring`);
  }
  for (const id of ['toggle', 'open-data', 'forget', 'feed']) assert.ok(seen.has(id), `${id} reachable by Tab`);
  assert.ok([...seen].some((id) => String(id).includes('enable-ime')), 'the enable button is reachable');
});

pageTest('at the minimum window size the page still fits and the feed scrolls in its box', states.online(), {}, async (page) => {
  await page.setViewportSize({ width: 380, height: 520 });
  await tick(page);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.equal(overflow, 0, 'no sideways scrolling');
  const footer = await page.locator('#actions').boundingBox();
  assert.ok(footer.y + footer.height <= 520, 'the buttons stay in the window');
  await shot(page, '13-minimum-size');
});

pageTest('a rejected token offers a new token as the main action and keeps the server', states.rejected(), {
  change_token: { __cases: [['qoxn_bad', { ok: false, error: '令牌格式不对，应该以 qoxn_ 开头' }]], __default: { ok: true, error: '' } },
}, async (page) => {
  assert.equal(await visible(page, '#problem'), true);
  assert.match(await text(page, '#problem-text'), /服务器不认这个令牌/);
  assert.equal(await text(page, '#problem-action'), '换一个令牌');
  assert.match(await page.locator('#problem-action').getAttribute('class'), /primary/, 'the main action');
  // The attached phone is listed but not shown ready.
  const card = page.locator('#device-list > li[data-serial="R5CT1234ABC"]');
  assert.equal(await card.locator('.badge-text').innerText(), '未就绪');
  assert.equal(await card.locator('.dev-detail').innerText(), '令牌被拒绝，换了令牌才能采集');
  assert.equal(await card.locator('.dev-serial').innerText(), 'R5CT1234ABC', 'the serial beside the name');
  await shot(page, '14-rejected-token');

  await page.locator('#problem-action').click();
  assert.equal(await visible(page, '#retoken-form'), true);
  assert.equal(await visible(page, '#problem-action'), false);
  assert.equal(await text(page, '#retoken-server'), DEFAULT_SERVER);
  assert.equal(await page.locator('#retoken-input').getAttribute('type'), 'password');
  await page.locator('#retoken-input').fill('qoxn_bad');
  assert.equal(await text(page, '#retoken-note'), '令牌：qoxn_••••', 'checked by its masked form, never shown whole');
  await page.locator('#retoken-connect').click();
  await settle(page);
  assert.equal(await text(page, '#retoken-error'), '令牌格式不对，应该以 qoxn_ 开头');
  await shot(page, '15-new-token-form');
  await phoneCardInView(page, 'R5CT1234ABC');
  await page.locator('#retoken-input').fill('qoxn_new_token_1234');
  await page.locator('#retoken-input').press('Enter');
  await settle(page);
  // The server stays what it was: the client keeps the saved one.
  assert.deepEqual((await calls(page, 'change_token')).map((c) => c.args), [['qoxn_bad'], ['qoxn_new_token_1234']]);
  assert.equal(await visible(page, '#retoken-form'), false);
  await setState(page, states.online());
  assert.equal(await visible(page, '#problem'), false);
});

pageTest('a wrong or unreachable server is said in words with its address and can be changed', states.wrongServer(), {
  change_server: { __cases: [['bad', { ok: false, error: '令牌格式不对' }]], __default: { ok: true, error: '' } },
}, async (page) => {
  const said = await text(page, '#problem-text');
  assert.match(said, /https:\/\/orvex\.example\/wrong/, 'the whole address');
  assert.match(said, /看起来不对/);
  assert.ok(!/^404/.test(said), 'not a bare status');
  assert.equal(await text(page, '#problem-action'), '修改服务器地址');
  const card = page.locator('#device-list > li[data-serial="R5CT1234ABC"]');
  assert.equal(await card.locator('.badge-text').innerText(), '未就绪', 'the phone is listed, not ready');
  assert.equal(await card.locator('.dev-detail').innerText(), '连上服务器后才能采集');
  await shot(page, '16-wrong-server');

  await page.locator('#problem-action').click();
  assert.equal(await page.locator('#reserver-input').inputValue(), 'https://orvex.example/wrong', 'starts from the address in use');
  await page.locator('#reserver-input').fill('https://orvex.example/api');
  await page.locator('#reserver-connect').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'change_server')).map((c) => c.args), [['https://orvex.example/api']]);
  assert.equal(await visible(page, '#reserver-form'), false);

  // An address that never answered may be wrong: the change is offered.
  await setState(page, states.unreachable());
  assert.match(await text(page, '#problem-text'), new RegExp(`连不上服务器 ${DEFAULT_SERVER.replace(/[./]/g, '\\$&')}：这个地址还从来没有连上过`));
  assert.equal(await text(page, '#problem-action'), '修改服务器地址');
  await shot(page, '17-unreachable-server');
});

pageTest('paused keeps the day and the feed, and a pause mid-task says the task finishes first', states.online(), {
  disconnect: { ok: true },
}, async (page) => {
  await page.evaluate(() => { window.__qox.hold.disconnect = true; });
  await page.locator('#toggle').click();
  await settle(page);
  assert.equal(await text(page, '#toggle-text'), '正在暂停…');
  assert.match(await text(page, '#notice'), /手上的任务会先做完再停下/);
  // The Runner let go finishes its task: still shown, under "已暂停".
  await setState(page, states.paused({ finishing: true, devices: [device('R5CT1234ABC', 'Samsung SM-S9180', { state: 'busy', detail: '迪奥真我香水', progress: 0.6 })] }));
  await page.evaluate(() => window.__qox.release('disconnect'));
  await settle(page);
  assert.equal(await text(page, '#conn-text'), '已暂停');
  assert.equal(await text(page, '#headline'), '已暂停 · 手上的任务做完就停');
  assert.equal(await page.locator('#device-list > li').first().locator('.badge-text').innerText(), '采集中');
  assert.equal(await text(page, '#completed'), '128', 'the day\'s count stays');
  assert.equal(await page.locator('#feed > li').count(), FEED.length, 'the feed stays');
  await shot(page, '18-paused-finishing');
  await setState(page, states.paused());
  assert.equal(await text(page, '#headline'), '已暂停');
  assert.equal(await text(page, '#toggle-text'), '继续采集');
  await shot(page, '19-paused');
});

pageTest('ADBKeyBoard installs from the window with its steps, and each failure is said', states.online(), {
  install_hint: { text: INSTALL_HINT, url: HOME },
  install_ime: { ok: false, error: '下载文件夹 /root/Downloads 里没有 ADBKeyboard*.apk。' },
  install_ime_file: { ok: true, error: '' },
}, async (page) => {
  const card = page.locator('#device-list > li[data-serial="8A7X0042"]');
  assert.equal(await card.locator('.install-ime').innerText(), '安装已下载的 ADBKeyBoard');
  await page.evaluate(() => { window.__qox.hold.install_ime = true; });
  await card.locator('.install-ime').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'install_ime')).map((c) => c.args), [['8A7X0042', '']]);
  // The client reports its steps through the state while the call runs.
  const running = states.online();
  running.installs = { '8A7X0042': { running: true, step: 2, steps: 4, text: '正在把 ADBKeyboard 装到手机上，手机上如有提示请点允许…', ok: false, error: '' } };
  await setState(page, running);
  assert.equal(await card.locator('.install-step').innerText(), '第 2/4 步：正在把 ADBKeyboard 装到手机上，手机上如有提示请点允许…');
  assert.equal(await card.locator('.install-bar').evaluate((el) => el.value), 2);
  assert.equal(await card.locator('.install-ime').isDisabled(), true);
  await shot(page, '20-install-progress');
  const failed = states.online();
  failed.installs = { '8A7X0042': { running: false, step: 1, steps: 4, text: '', ok: false, error: '下载文件夹 /root/Downloads 里没有 ADBKeyboard*.apk。' } };
  await page.evaluate(() => window.__qox.release('install_ime'));
  await setState(page, failed);
  assert.equal(await card.locator('.install-msg').innerText(), '下载文件夹 /root/Downloads 里没有 ADBKeyboard*.apk。');
  assert.equal(await card.locator('.install-msg').getAttribute('data-tone'), 'err');
  assert.equal(await card.locator('.install-progress').isVisible(), false);
  await shot(page, '21-install-error');

  // A picked file goes to the client as its name and bytes.
  await card.locator('.apk-file').setInputFiles({ name: 'ADBKeyboard.apk', mimeType: 'application/vnd.android.package-archive', buffer: Buffer.from('PK\x03\x04apk') });
  await tick(page, 100);
  assert.deepEqual((await calls(page, 'install_ime_file')).map((c) => c.args), [['8A7X0042', 'ADBKeyboard.apk', Buffer.from('PK\x03\x04apk').toString('base64')]]);
});

pageTest('the install hint is read whole at the minimum window size', states.online(), {
  install_hint: { text: INSTALL_HINT, url: HOME },
}, async (page) => {
  await page.setViewportSize({ width: 380, height: 520 });
  await tick(page);
  const card = page.locator('#device-list > li[data-serial="8A7X0042"]');
  await card.locator('summary').click();
  await settle(page);
  const hint = card.locator('.hint');
  assert.equal(await hint.evaluate((el) => el.scrollHeight <= el.clientHeight + 1), true, 'no scroll bar of its own');
  const list = await page.locator('#device-list').boundingBox();
  assert.ok(list.height >= 240, `the phones get the room (${list.height}px)`);
  assert.equal(await visible(page, '#feed'), false, 'the feed gives way while the hint is open');
  await hint.scrollIntoViewIfNeeded();
  const box = await hint.boundingBox();
  assert.ok(box.height >= 150 && box.width >= 300, `the hint is shown at ${box.width}x${box.height}`);
  await shot(page, '22-hint-minimum-size');
  await card.locator('summary').click();
  // A details element tells of its toggle in a task of its own, after the click.
  await settle(page);
  assert.equal(await visible(page, '#feed'), true);
});

pageTest('closing while a phone collects asks once and the answer goes to the client', states.online(), {
  close_window: { ok: true },
  cancel_close: { ok: true },
}, async (page) => {
  assert.equal(await visible(page, '#close-confirm'), false);
  await setState(page, states.online({ close_pending: true }));
  assert.equal(await visible(page, '#close-confirm'), true);
  assert.equal(await text(page, '#close-question'), '有手机正在采集，关闭会中断这个任务');
  assert.equal(await visible(page, '#buttons'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'close-no', 'the safe answer has the focus');
  await shot(page, '23-close-confirm');
  await page.locator('#close-no').click();
  await settle(page);
  assert.equal((await calls(page, 'cancel_close')).length, 1);
  await setState(page, states.online());
  assert.equal(await visible(page, '#close-confirm'), false);
  assert.equal(await visible(page, '#buttons'), true);
  await setState(page, states.online({ close_pending: true }));
  await page.locator('#close-yes').click();
  await settle(page);
  assert.equal((await calls(page, 'close_window')).length, 1);
  // The client can ask at once rather than waiting for the next poll.
  const before = (await calls(page, 'get_state')).length;
  await page.evaluate(() => window.qoxPoll());
  await settle(page);
  assert.equal((await calls(page, 'get_state')).length, before + 1);
});

pageTest('the start-at-login switch follows the state and says when it cannot be set', states.online(), {
  set_autostart: { __cases: [['true', { ok: true, error: '' }]], __default: { ok: true, error: '' } },
}, async (page) => {
  assert.equal(await page.locator('#autostart').isChecked(), false);
  await page.locator('#autostart').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'set_autostart')).map((c) => c.args), [[true]]);
  assert.match(await text(page, '#notice'), /登录电脑后自动打开/);
  await setState(page, states.online({ autostart: { supported: true, enabled: true } }));
  assert.equal(await page.locator('#autostart').isChecked(), true);
  await page.evaluate(() => { window.__qox.answers.set_autostart = { ok: false, error: '没能写入开机启动项：Permission denied' }; });
  await page.locator('#autostart').click();
  await settle(page);
  assert.equal(await page.locator('#autostart').isChecked(), true, 'a failed change is undone');
  assert.equal(await text(page, '#notice'), '没能写入开机启动项：Permission denied');
  await setState(page, states.online({ autostart: { supported: false, enabled: false } }));
  assert.equal(await page.locator('#autostart').isDisabled(), true);
  assert.match(await page.locator('#autostart-label').getAttribute('title'), /不能从这里设置/);
});

pageTest('a hanging call is shown after a few seconds instead of a silent page', states.online(), {}, async (page) => {
  await page.evaluate(() => { window.__qox.hold.get_state = true; });
  await tick(page, 1000);
  assert.equal(await visible(page, '#bridge-error'), false);
  await tick(page, 5000);
  assert.match(await text(page, '#bridge-error'), /客户端没有响应，已经等了 5 秒/);
  await shot(page, '24-hanging-call');
  await page.evaluate(() => { window.__qox.hold.get_state = false; window.__qox.release('get_state'); });
  await settle(page);
  assert.equal(await visible(page, '#bridge-error'), false);
});

pageTest('an error from the other setup tab goes away on a good paste', states.firstRun(), {
  connect: { ok: false, error: '令牌格式不对，应该以 qoxn_ 开头' },
  parse_command: { server: '', token: 'qoxn_4f1c9a7e2b3d5a6c' },
}, async (page) => {
  await page.locator('#tab-manual').click();
  await page.locator('#token-input').fill('bad');
  await page.locator('#connect-manual').click();
  await settle(page);
  assert.equal(await visible(page, '#connect-error'), true);
  await page.locator('#tab-paste').click();
  assert.equal(await visible(page, '#connect-error'), false, 'switching tabs clears it');
  await page.locator('#tab-manual').click();
  await page.locator('#connect-manual').click();
  await settle(page);
  await page.locator('#tab-paste').click();
  await page.locator('#command').fill('qoxn_4f1c9a7e2b3d5a6c');
  await tick(page, 200);
  assert.equal(await visible(page, '#connect-error'), false);
  // The token field is checked by its masked form; it has no control that shows it whole.
  await page.locator('#tab-manual').click();
  await page.locator('#token-input').fill('qoxn_secret');
  assert.equal(await page.locator('#token-input').getAttribute('type'), 'password');
  assert.equal(await text(page, '#token-note'), '令牌：qoxn_••••••');
  assert.equal(await page.locator('#form-manual button.reveal').count(), 0);
});

// The phone's card is shown whole in the phone list's box (not squeezed out by a form above it).
async function phoneCardInView(page, serial) {
  const list = await page.locator('#device-list').boundingBox();
  const card = await page.locator(`#device-list > li[data-serial="${serial}"]`).boundingBox();
  assert.ok(list && card && card.height > 40, 'the card has its height');
  assert.ok(card.y >= list.y - 1 && card.y + card.height <= list.y + list.height + 1,
    `the card (${card.y}+${card.height}) lies inside the list's box (${list.y}+${list.height})`);
}

// Pastes `text` into the field as staff do (Ctrl+V): a paste event carrying the text.
async function paste(page, selector, text) {
  await page.locator(selector).focus();
  await page.locator(selector).evaluate((el, t) => {
    const data = new DataTransfer();
    data.setData('text/plain', t);
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
  await settle(page);
}

// Everything a person could read on the page: its text and the values of its visible text fields.
function readable(page) {
  return page.evaluate(() => [document.body.innerText,
    ...[...document.querySelectorAll('input, textarea')].filter((el) => el.type !== 'password' && el.offsetParent).map((el) => el.value)].join('\n'));
}

const TOKEN = 'qoxn_4f1c9a7e2b3d5a6c';
const COMMAND = `qox-agent --server https://cloud.example/api --token ${TOKEN}`;
const PARSE = { __cases: [['--token', { server: 'https://cloud.example/api', token: TOKEN }], [TOKEN, { server: '', token: TOKEN }]], __default: { server: '', token: '' } };

pageTest('every token and server field takes the whole command, keeps its own value and never shows the token whole', states.firstRun(), {
  parse_command: PARSE,
  connect: { ok: true, error: '' },
}, async (page) => {
  // The paste box: the command is shown with its token masked, and the real one goes to connect.
  await paste(page, '#command', COMMAND);
  await tick(page, 200);
  assert.equal(await page.locator('#command').inputValue(), 'qox-agent --server https://cloud.example/api --token qoxn_••••••••5a6c');
  assert.equal(await text(page, '#parsed-token'), 'qoxn_••••••••5a6c');
  assert.ok(!(await readable(page)).includes(TOKEN));
  await page.locator('#connect-paste').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'connect')).at(-1).args, [TOKEN, 'https://cloud.example/api']);

  // 分开填写: the command pasted into the server field leaves the address there and the token
  // (masked, in the password field) in the token field.
  await page.locator('#tab-manual').click();
  await paste(page, '#server-input', COMMAND);
  assert.equal(await page.locator('#server-input').inputValue(), 'https://cloud.example/api');
  assert.equal(await page.locator('#token-input').inputValue(), TOKEN);
  assert.equal(await page.locator('#token-input').getAttribute('type'), 'password');
  assert.equal(await text(page, '#token-note'), '令牌：qoxn_••••••••5a6c');
  assert.equal(await text(page, '#server-note'), '已从启动命令里取出服务器地址和令牌');
  assert.ok(!(await readable(page)).includes(TOKEN));
  await shot(page, '26-manual-command-in-server-field');
  // The command pasted into the token field leaves the token there and the address in the empty server field.
  await page.locator('#token-input').fill('');
  await page.locator('#server-input').fill('');
  await paste(page, '#token-input', COMMAND);
  assert.equal(await page.locator('#token-input').inputValue(), TOKEN);
  assert.equal(await page.locator('#server-input').inputValue(), 'https://cloud.example/api');
  // A token alone pasted into the server field is taken out of it.
  await page.locator('#server-input').fill('');
  await paste(page, '#server-input', TOKEN);
  assert.equal(await page.locator('#server-input').inputValue(), '');
  assert.match(await text(page, '#server-note'), /这里只填服务器地址/);
  // Typed rather than pasted: left alone under the keys, taken apart when the field is left.
  await page.locator('#server-input').fill(COMMAND);
  await settle(page);
  assert.match(await text(page, '#server-note'), /离开这一栏时拆开/);
  await page.locator('#server-input').press('Tab');
  await settle(page);
  assert.equal(await page.locator('#server-input').inputValue(), 'https://cloud.example/api');
  assert.ok(!(await readable(page)).includes(TOKEN));
  // Dropped in: taken apart at once.
  await page.locator('#server-input').evaluate((el, t) => {
    el.value = t;
    el.dispatchEvent(new InputEvent('input', { inputType: 'insertFromDrop', bubbles: true }));
  }, COMMAND);
  await settle(page);
  assert.equal(await page.locator('#server-input').inputValue(), 'https://cloud.example/api');
});

pageTest('the fields of the problem box take the whole command too', states.rejected(), {
  parse_command: PARSE,
  change_token: { ok: false, error: '令牌被拒绝' },
  change_server: { ok: false, error: '连不上' },
}, async (page) => {
  await page.locator('#problem-action').click();
  await paste(page, '#retoken-input', COMMAND);
  assert.equal(await page.locator('#retoken-input').inputValue(), TOKEN);
  assert.equal(await text(page, '#retoken-note'), '令牌：qoxn_••••••••5a6c');
  assert.ok(!(await readable(page)).includes(TOKEN));
  await phoneCardInView(page, 'R5CT1234ABC');
  await page.locator('#retoken-connect').click();
  await settle(page);
  assert.deepEqual((await calls(page, 'change_token')).map((c) => c.args), [[TOKEN]]);

  await setState(page, states.wrongServer());
  await page.locator('#problem-action').click();
  await paste(page, '#reserver-input', COMMAND);
  assert.equal(await page.locator('#reserver-input').inputValue(), 'https://cloud.example/api');
  assert.equal(await text(page, '#reserver-note'), '已从启动命令里取出服务器地址');
  assert.ok(!(await readable(page)).includes(TOKEN), 'the token of a command pasted for the address goes nowhere');
  await shot(page, '27-reserver-command');
});

pageTest('a server that answered before is said to be away, with when it last answered, and no address change', states.serverDown(), {}, async (page) => {
  const said = await text(page, '#problem-text');
  assert.equal(said, '服务器 orvex.example 暂时连不上。节点会一直自动重试，连上后接着采集，不用改设置。上次连上是今天 09:12。');
  assert.equal(await visible(page, '#problem-actions'), false, 'no address change for an address that answered');
  assert.ok(!/ConnectionRefused|地址可能写错/.test(await readable(page).then((t) => t.split('动态')[0])));
  await shot(page, '28-server-down');
});

pageTest('repeated warnings show as one row with their count and the time of the last, the detail one click away', states.serverDown(), {}, async (page) => {
  const rows = page.locator('#feed > li');
  assert.equal(await rows.count(), 4, 'the day\'s rows stay');
  assert.equal(await rows.nth(0).locator('time').innerText(), '09:13', 'since the first');
  assert.equal(await rows.nth(0).locator('.msg').innerText(), '拉取任务失败：连不上服务器 ×15，最近 09:29');
  assert.equal(await rows.nth(0).locator('.detail').isVisible(), false);
  await rows.nth(0).click();
  assert.equal(await rows.nth(0).locator('.detail').innerText(), '无法连接云端（ConnectionRefused）');
  await shot(page, '29-feed-folded');
  // The client folds one more in: the row moves up with its count, no other row is redrawn.
  await page.evaluate(() => { document.querySelector('#feed > li:nth-child(3)').dataset.mark = 'kept'; });
  const next = states.serverDown();
  next.events = [
    { ...next.events[1], count: 33, at: '09:30' },
    next.events[0],
    ...next.events.slice(2),
  ];
  await setState(page, next);
  assert.equal(await rows.count(), 4);
  assert.equal(await rows.nth(0).locator('.msg').innerText(), '心跳失败，稍后重试：连不上服务器 ×33，最近 09:30');
  assert.equal(await page.locator('#feed > li:nth-child(3)').getAttribute('data-mark'), 'kept');
});

pageTest('a missing adb is said as what it is, not as a pause', states.adbMissingPaused(), {}, async (page) => {
  assert.equal(await text(page, '#conn-text'), '不能采集');
  assert.equal(await page.locator('#conn').getAttribute('data-conn'), 'error');
  assert.equal(await text(page, '#headline'), '还不能采集');
  assert.equal(await visible(page, '#setup-error'), true);
  assert.equal(await text(page, '#toggle-text'), '继续采集');
  assert.equal(await text(page, '#devices-empty'), '照上面的说明做好后点“继续采集”，这里会列出接好的手机。');
  await shot(page, '30-adb-missing-not-paused');
});

pageTest('the install box shows the window\'s own two steps first and the terminal way folded below', states.online(), {
  install_hint: { text: INSTALL_HINT, url: HOME, apk: APK },
  open_url: { ok: true },
}, async (page) => {
  const card = page.locator('#device-list > li[data-serial="8A7X0042"]');
  const steps = card.locator('.install-steps > li');
  assert.equal(await steps.count(), 2);
  assert.match(await steps.nth(0).innerText(), /下载 ADBKeyboard/);
  assert.match(await steps.nth(1).innerText(), /安装已下载的 ADBKeyBoard/);
  assert.equal(await card.locator('.hint').isVisible(), false, 'the terminal way is folded');
  assert.equal(await card.locator('summary').innerText(), '这样装不上？用电脑终端手动安装');
  const download = await card.locator('.get-apk').boundingBox();
  const summary = await card.locator('summary').boundingBox();
  assert.ok(download.y < summary.y, 'the download comes first, above the folded way');
  await card.locator('.get-apk').click();
  await settle(page);
  await settle(page);
  assert.deepEqual((await calls(page, 'open_url')).map((c) => c.args), [[APK]]);
  await shot(page, '31-install-steps');
});

pageTest('with the status icon, the first close says once that collecting goes on in the background', states.online({ background: true }), {
  close_window: { ok: true },
  quit: { ok: true },
}, async (page) => {
  await setState(page, states.online({ background: true, close_pending: true, close_kind: 'background' }));
  assert.equal(await visible(page, '#close-confirm'), true);
  assert.match(await text(page, '#close-question'), /关掉窗口后，采集会在后台继续/);
  assert.equal(await text(page, '#close-yes'), '知道了，关掉窗口');
  assert.equal(await visible(page, '#close-quit'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'close-yes');
  await shot(page, '32-background-notice');
  await page.locator('#close-yes').click();
  await settle(page);
  assert.equal((await calls(page, 'close_window')).length, 1);
  await setState(page, states.online({ background: true, close_pending: true, close_kind: 'background' }));
  await page.locator('#close-quit').click();
  await settle(page);
  assert.equal((await calls(page, 'quit')).length, 1);
  // The other question keeps its own words.
  await setState(page, states.online({ close_pending: true, close_kind: 'collecting' }));
  assert.equal(await text(page, '#close-question'), '有手机正在采集，关闭会中断这个任务');
  assert.equal(await visible(page, '#close-quit'), false);
});

test('the page reaches nothing but its own files and the client', async () => {
  const { page, context, problems } = await openPage(states.online(), {});
  try {
    const blocked = await page.evaluate(async () => {
      const seen = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
      const fetched = await fetch('https://example.invalid/prices').then(() => 'loaded', () => 'refused');
      const img = document.createElement('img');
      const settled = new Promise((resolve) => { img.onerror = resolve; img.onload = resolve; });
      img.src = 'https://example.invalid/pixel.png';
      document.body.append(img);
      await settled;
      const inline = document.createElement('script');
      inline.textContent = 'window.__inline = true;';
      document.body.append(inline);
      const evaluated = window.__inline ? 'ran' : 'refused';
      await new Promise((resolve) => { const c = new MessageChannel(); c.port1.onmessage = resolve; c.port2.postMessage(0); });
      return { fetched, evaluated, seen };
    });
    assert.equal(blocked.fetched, 'refused');
    assert.equal(blocked.evaluated, 'refused', 'no inline script');
    for (const directive of ['connect-src', 'img-src', 'script-src-elem']) {
      assert.ok(blocked.seen.includes(directive), `${directive} violation reported: ${blocked.seen}`);
    }
    const other = problems.filter((p) => !/Content Security Policy|ERR_BLOCKED_BY_CSP|example\.invalid/.test(p));
    assert.deepEqual(other, []);
  } finally {
    await context.close();
  }
});
