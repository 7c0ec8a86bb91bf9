// The desktop client's page. It pulls the client's state about once a second and renders it; every
// action is one call of the client's script API. Nothing here talks to anything but the client.
'use strict';

(() => {
  const POLL_MS = 1000;

  // ---- Transport ---------------------------------------------------------------------------
  // host(method, args) calls a method of the client and returns a promise of its JSON result; a
  // call that fails in the client rejects with an Error carrying the client's message.
  //
  // WebKit (Linux, macOS): a script message with a reply; the message and the reply are JSON text.
  // WebView2 (Windows): web messages carrying an id, answered by a message with the same id.
  const pending = new Map();
  let nextId = 1;

  function asError(reason) {
    if (reason instanceof Error) return reason;
    if (reason && typeof reason.message === 'string') return new Error(reason.message);
    return new Error(String(reason));
  }

  function decode(reply) {
    if (typeof reply !== 'string') return reply === undefined ? null : reply;
    return reply === '' ? null : JSON.parse(reply);
  }

  function webview2() {
    const view = window.chrome && window.chrome.webview;
    if (view && !view.qoxListening) {
      view.qoxListening = true;
      view.addEventListener('message', (event) => {
        let answer = event.data;
        try {
          if (typeof answer === 'string') answer = JSON.parse(answer);
        } catch (e) {
          return;
        }
        const call = answer && pending.get(answer.id);
        if (!call) return;
        pending.delete(answer.id);
        if (answer.ok) call.resolve(answer.result === undefined ? null : answer.result);
        else call.reject(new Error(String(answer.error || '调用失败')));
      });
    }
    return view;
  }

  function host(method, args = []) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.qox) {
      let sent;
      try {
        sent = handlers.qox.postMessage(JSON.stringify({ method, args }));
      } catch (e) {
        return Promise.reject(asError(e));
      }
      return Promise.resolve(sent).then(decode, (e) => Promise.reject(asError(e)));
    }
    const view = webview2();
    if (view) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        view.postMessage(JSON.stringify({ id, method, args }));
      });
    }
    return Promise.reject(new Error('页面没有在客户端里打开'));
  }
  window.qoxHost = host;

  const app = document.getElementById('app');
  if (!app) return;  // loaded by another page (the bridge's own tests) for host() alone

  // ---- Small DOM helpers -------------------------------------------------------------------
  const $ = (id) => document.getElementById(id);
  const q = (root, sel) => root.querySelector(sel);

  function setText(el, text) {
    const t = text == null ? '' : String(text);
    if (el.textContent !== t) el.textContent = t;
  }
  function setAttr(el, name, value) {
    if (value == null) {
      if (el.hasAttribute(name)) el.removeAttribute(name);
    } else if (el.getAttribute(name) !== String(value)) {
      el.setAttribute(name, value);
    }
  }
  // Writes only what differs, so a poll that changes nothing touches no node.
  function setData(el, key, value) {
    if (el.dataset[key] !== value) el.dataset[key] = value;
  }
  function setDisabled(el, disabled) {
    if (el.disabled !== disabled) el.disabled = disabled;
  }
  function setHidden(el, hidden) {
    if (el.hidden !== hidden) el.hidden = hidden;
  }
  function setIcon(svg, name) {
    setAttr(q(svg, 'use'), 'href', '#i-' + name);
  }
  function errorText(e) {
    return (e && e.message) || String(e);
  }

  // ---- Polling -----------------------------------------------------------------------------
  // One poll at a time: the next is scheduled only after the previous answer came back, so a slow
  // client never gets a pile of calls.
  let state = null;
  let running = false;  // asked only while the connection reads "error"
  let polling = false;
  let pollAgain = false;
  let timer = 0;
  // A call that has not come back after this long is said to be hanging, rather than leaving the
  // page silently frozen on its last state.
  const SLOW_MS = 5000;

  function showBridgeError(text) {
    setText($('bridge-error'), text);
    setHidden($('bridge-error'), text === '');
  }

  async function poll() {
    clearTimeout(timer);
    timer = 0;
    if (polling) {
      pollAgain = true;
      return;
    }
    polling = true;
    const started = Date.now();
    const slow = setInterval(() => {
      const waited = Math.round((Date.now() - started) / 1000);
      showBridgeError(`客户端没有响应，已经等了 ${waited} 秒。页面上的状态可能不是最新的；如果一直这样，请关掉客户端再打开。`);
    }, SLOW_MS);
    try {
      const s = await host('get_state');
      if (s && s.connection === 'error' && s.configured) running = (await host('is_running')) === true;
      state = s;
      showBridgeError('');
      render(s);
    } catch (e) {
      showBridgeError('读取状态失败：' + errorText(e));
    } finally {
      clearInterval(slow);
      polling = false;
      if (pollAgain) {
        pollAgain = false;
        timer = setTimeout(poll, 0);
      } else {
        timer = setTimeout(poll, POLL_MS);
      }
    }
  }

  // ---- Rendering ---------------------------------------------------------------------------
  function render(s) {
    setText($('version'), s.version ? 'v' + s.version : '');
    renderSetupError(s.setup_error || '');
    const view = s.configured ? 'dash' : 'setup';
    if (app.dataset.view !== view) {
      app.dataset.view = view;
      setHidden($('setup'), view !== 'setup');
      setHidden($('dash'), view !== 'dash');
      setHidden($('actions'), view !== 'dash');
      setHidden($('autostart-label'), view !== 'dash');
      if (view === 'setup') enterSetup(s);
      else cancelForget();
    }
    if (view === 'setup') renderSetup(s);
    else renderDash(s);
  }

  function renderSetupError(text) {
    setText($('setup-error-text'), text);
    setHidden($('setup-error'), text === '');
    // The same text as a failed connect's answer is shown once, in this block.
    const err = $('connect-error');
    if (text !== '' && err.textContent === text) setHidden(err, true);
  }

  // ---- First-time setup --------------------------------------------------------------------
  const parsed = { token: '', server: '' };
  let parseSeq = 0;
  let parseTimer = 0;
  let connecting = false;
  let serverTouched = false;

  function enterSetup(s) {
    setHidden($('connect-error'), true);
    if (!serverTouched) $('server-input').value = s.server_override || '';
  }

  function renderSetup(s) {
    const input = $('server-input');
    setAttr(input, 'placeholder', s.default_server || '');
    if (!serverTouched && document.activeElement !== input && input.value !== (s.server_override || '')) {
      input.value = s.server_override || '';
    }
    if (parsed.token !== '' || $('command').value.trim() !== '') showParsed();
  }

  // A token is shown as its prefix, dots and its last four characters; never whole.
  function maskToken(token) {
    const cut = token.indexOf('_');
    const head = cut > 0 && cut < 8 ? token.slice(0, cut + 1) : '';
    const rest = token.length - head.length;
    const tail = rest >= 12 ? token.slice(-4) : '';
    return head + '•'.repeat(Math.min(8, Math.max(4, rest - tail.length))) + tail;
  }

  function showParsed() {
    const tokenEl = $('parsed-token');
    const serverEl = $('parsed-server');
    const text = $('command').value.trim();
    if (text === '') {
      setText(tokenEl, '等待粘贴');
      setData(tokenEl, 'tone', '');
      setText(serverEl, '—');
      setData(serverEl, 'tone', '');
    } else if (parsed.token === '') {
      setText(tokenEl, '没在命令里找到令牌');
      setData(tokenEl, 'tone', 'warn');
    } else {
      setText(tokenEl, maskToken(parsed.token));
      setData(tokenEl, 'tone', 'ok');
    }
    if (text !== '') {
      const fallback = state && state.default_server ? state.default_server : '';
      setText(serverEl, parsed.server !== '' ? parsed.server : '默认：' + fallback);
      setData(serverEl, 'tone', parsed.server !== '' ? 'ok' : '');
    }
    setDisabled($('connect-paste'), connecting || parsed.token === '');
  }

  function scheduleParse() {
    clearTimeout(parseTimer);
    const text = unmask($('command').value);
    const seq = ++parseSeq;
    if (text.trim() === '') {
      parsed.token = '';
      parsed.server = '';
      showParsed();
      return;
    }
    parseTimer = setTimeout(async () => {
      try {
        const r = await host('parse_command', [text]);
        if (seq !== parseSeq) return;
        parsed.token = (r && r.token) || '';
        parsed.server = (r && r.server) || '';
        if (parsed.token !== '') setHidden($('connect-error'), true);
      } catch (e) {
        if (seq !== parseSeq) return;
        parsed.token = '';
        parsed.server = '';
        showConnectError('认不出这条命令：' + errorText(e));
      }
      showParsed();
    }, 120);
  }

  function showConnectError(text) {
    const err = $('connect-error');
    setText(err, text);
    setHidden(err, text === '' || (state && state.setup_error === text));
  }

  async function connect(token, server, button) {
    if (connecting) return;
    connecting = true;
    const label = button.textContent;
    button.disabled = true;
    button.textContent = '正在连接…';
    setHidden($('connect-error'), true);
    try {
      const r = await host('connect', [token, server]);
      if (r && r.ok) {
        $('command').value = '';
        $('token-input').value = '';
        $('server-input').value = '';
        masks.clear();
        parsed.token = '';
        parsed.server = '';
        serverTouched = false;
        for (const id of ['token-note', 'server-note']) fieldNote($(id), '', '');
      } else {
        showConnectError((r && r.error) || '连接失败');
      }
    } catch (e) {
      showConnectError(errorText(e));
    } finally {
      connecting = false;
      button.textContent = label;
      button.disabled = false;
      showParsed();
      poll();
    }
  }

  function selectTab(which) {
    const paste = which === 'paste';
    // An error belongs to the form that caused it.
    setHidden($('connect-error'), true);
    for (const [tab, form, on] of [['tab-paste', 'form-paste', paste], ['tab-manual', 'form-manual', !paste]]) {
      $(tab).setAttribute('aria-selected', on ? 'true' : 'false');
      $(tab).tabIndex = on ? 0 : -1;
      setHidden($(form), !on);
    }
  }

  // ---- Fields that take a token or a server address ------------------------------------------
  // Each also takes the admin console's whole command line, as the paste box does: a token field
  // keeps the token, a server field the address (a token pasted with it goes to the form's token
  // field, or nowhere). A token is never shown whole: token fields are password fields with a
  // masked preview under them, and a command pasted into the paste box shows its token masked
  // (the real one is kept here, never in the page's text).
  const masks = new Map();  // masked form -> token, for the paste box

  function unmask(text) {
    let t = text;
    for (const [masked, token] of masks) t = t.split(masked).join(token);
    return t;
  }

  function tokenPrefix() {
    return (state && state.token_prefix) || '';
  }

  // The admin console's command line: it always names its values with --server and --token.
  function isCommand(text) {
    return /--(token|server)/.test(text);
  }

  // Not an address: a pasted command line, or a token where an address belongs.
  function looksLikeCommand(text) {
    const t = text.trim();
    return isCommand(t) || (tokenPrefix() !== '' && t.includes(tokenPrefix()));
  }

  // The field's text once the pasted text has replaced its selection.
  function pastedInto(el, e) {
    const text = (e.clipboardData && e.clipboardData.getData('text')) || '';
    const v = el.value;
    const a = typeof el.selectionStart === 'number' ? el.selectionStart : v.length;
    const b = typeof el.selectionEnd === 'number' ? el.selectionEnd : v.length;
    return v.slice(0, a) + text + v.slice(b);
  }

  function fieldNote(el, text, tone) {
    if (!el) return;
    setText(el, text);
    setData(el, 'tone', tone || '');
  }

  function showTokenNote(el) {
    const note = $(el.dataset.note);
    const token = el.value.trim();
    if (token === '') fieldNote(note, '', '');
    else if (/\s/.test(token)) fieldNote(note, '令牌里不能有空格或换行：请只粘贴令牌，或者粘贴整条启动命令', 'warn');
    else if (tokenPrefix() && !token.startsWith(tokenPrefix())) fieldNote(note, `${maskToken(token)} · 令牌应该以 ${tokenPrefix()} 开头`, 'warn');
    else fieldNote(note, '令牌：' + maskToken(token), 'ok');
  }

  async function parseInto(text) {
    try {
      const r = await host('parse_command', [text]);
      return { token: (r && r.token) || '', server: (r && r.server) || '' };
    } catch (e) {
      return { token: '', server: '', error: errorText(e) };
    }
  }

  // A token field given `text`: a command line leaves its token (and, for the first-time form, its
  // server in the empty server field).
  async function takeToken(el, text) {
    if (!isCommand(text)) {
      el.value = text.trim();
      showTokenNote(el);
      return;
    }
    el.value = '';
    const r = await parseInto(text);
    el.value = r.token;
    showTokenNote(el);
    const note = $(el.dataset.note);
    if (r.token === '') {
      fieldNote(note, '粘贴的内容里没有令牌', 'warn');
      return;
    }
    if (el.id === 'token-input' && r.server && $('server-input').value.trim() === '') {
      $('server-input').value = r.server;
      serverTouched = true;
      fieldNote($('server-note'), '已从启动命令里取出服务器地址', 'ok');
    }
  }

  // A server field given `text`: a command line leaves its address; its token goes to the form's
  // token field when that is empty, never into this field.
  async function takeServer(el, text) {
    if (!looksLikeCommand(text)) {
      el.value = text.trim();
      fieldNote($(el.dataset.note), '', '');
      return;
    }
    el.value = '';
    const r = await parseInto(text);
    el.value = r.server;
    const note = $(el.dataset.note);
    const target = el.dataset.tokenTo ? $(el.dataset.tokenTo) : null;
    let tokenMoved = false;
    if (r.token && target && target.value.trim() === '') {
      target.value = r.token;
      showTokenNote(target);
      tokenMoved = true;
    }
    if (r.server === '') fieldNote(note, '这里只填服务器地址；粘贴的内容里没有 --server 后面的地址', 'warn');
    else if (tokenMoved) fieldNote(note, '已从启动命令里取出服务器地址和令牌', 'ok');
    else fieldNote(note, '已从启动命令里取出服务器地址', 'ok');
  }

  // A paste is taken apart before it lands; text dropped in, or typed and then left (change), is
  // taken apart as it stands. Typing itself is left alone: a field is not rewritten under the keys.
  function wireField(el) {
    const token = el.classList.contains('token-field');
    const take = (text) => (token ? takeToken(el, text) : takeServer(el, text));
    const needsTaking = () => (token ? isCommand(el.value) : looksLikeCommand(el.value));
    el.addEventListener('paste', (e) => {
      e.preventDefault();
      take(pastedInto(el, e));
    });
    el.addEventListener('input', (e) => {
      if (String(e.inputType || '').startsWith('insertFrom') && needsTaking()) take(el.value);
      else if (token) showTokenNote(el);
      else fieldNote($(el.dataset.note), looksLikeCommand(el.value) ? '这里只填服务器地址；整条启动命令会在离开这一栏时拆开' : '', 'warn');
    });
    el.addEventListener('change', () => {
      if (needsTaking()) take(el.value);
    });
  }

  // The paste box shows a pasted command with its token masked.
  async function pasteCommand(e) {
    e.preventDefault();
    const el = $('command');
    const text = unmask(pastedInto(el, e));
    const r = await parseInto(text);
    let shown = text;
    if (r.token) {
      const masked = maskToken(r.token);
      masks.set(masked, r.token);
      shown = text.split(r.token).join(masked);
    }
    el.value = shown;
    scheduleParse();
  }

  function wireSetup() {
    document.querySelectorAll('input.token-field, input.server-field').forEach(wireField);
    $('command').addEventListener('paste', pasteCommand);
    $('command').addEventListener('input', scheduleParse);
    $('form-paste').addEventListener('submit', (e) => {
      e.preventDefault();
      if (parsed.token !== '') connect(parsed.token, parsed.server, $('connect-paste'));
    });
    $('form-manual').addEventListener('submit', (e) => {
      e.preventDefault();
      connect($('token-input').value, $('server-input').value, $('connect-manual'));
    });
    $('server-input').addEventListener('input', () => { serverTouched = true; });
    $('server-input').addEventListener('paste', () => { serverTouched = true; });
    $('tab-paste').addEventListener('click', () => selectTab('paste'));
    $('tab-manual').addEventListener('click', () => selectTab('manual'));
    for (const id of ['tab-paste', 'tab-manual']) {
      $(id).addEventListener('keydown', (e) => {
        if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
        e.preventDefault();
        const next = id === 'tab-paste' ? 'manual' : 'paste';
        selectTab(next);
        $('tab-' + next).focus();
      });
    }
    // Enter in the command box connects; Shift+Enter keeps a line break.
    $('command').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        clearTimeout(parseTimer);
        const text = unmask($('command').value);
        host('parse_command', [text]).then((r) => {
          parsed.token = (r && r.token) || '';
          parsed.server = (r && r.server) || '';
          showParsed();
          if (parsed.token !== '') connect(parsed.token, parsed.server, $('connect-paste'));
        }, (err) => showConnectError(errorText(err)));
      }
    });
  }

  // ---- Dashboard ---------------------------------------------------------------------------
  const CONN = {
    online: ['online', '在线'],
    connecting: ['connecting', '连接中'],
    idle: ['idle', '未运行'],
    error: ['error', '出错'],
  };

  function renderDash(s) {
    const [icon, label] = CONN[s.connection] || CONN.idle;
    const pill = $('conn');
    // Not collecting because something is missing (no adb) is not a pause staff made.
    setData(pill, 'conn', s.blocked ? 'error' : CONN[s.connection] ? s.connection : 'idle');
    setIcon(pill, s.blocked ? 'error' : s.paused ? 'pause' : icon);
    setText($('conn-text'), s.blocked ? '不能采集' : s.paused ? '已暂停' : label);
    setText($('headline'), s.paused && s.finishing ? '已暂停 · 手上的任务做完就停' : s.headline);
    setText($('completed'), Number.isFinite(s.completed_today) ? s.completed_today : 0);
    setText($('server'), s.server);
    setAttr($('server'), 'title', s.server || null);
    renderLastError(s.last_error_words || s.last_error || '', s.last_error_words ? s.last_error || '' : '');
    renderDevices(Array.isArray(s.devices) ? s.devices : [], s);
    renderEvents(Array.isArray(s.events) ? s.events : []);
    renderToggle(s);
    renderProblem(s);
    renderClose(s);
    renderAutostart(s);
  }

  // ---- Why the node cannot collect, and the way out --------------------------------------
  let changing = '';  // '', 'token' or 'server': the form open in the problem box

  // "2026-12-15 10:42" as staff read it: the time alone today, the date too on another day.
  function whenText(stamp) {
    const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}:\d{2})$/.exec(String(stamp || ''));
    if (!m) return '';
    const now = new Date();
    const today = now.getFullYear() === Number(m[1]) && now.getMonth() + 1 === Number(m[2]) && now.getDate() === Number(m[3]);
    return today ? `今天 ${m[4]}` : `${Number(m[2])} 月 ${Number(m[3])} 日 ${m[4]}`;
  }

  function problemOf(s) {
    const where = s.server_address || s.server || '';
    const words = s.last_error_words || '';
    switch (s.problem) {
      case 'token_rejected':
        return { text: '服务器不认这个令牌：它可能已被吊销、过期或复制错了。到管理后台复制新的令牌（或整条启动命令），填到这里即可，服务器地址不变。', action: 'token', label: '换一个令牌' };
      case 'outdated':
        return { text: '服务器要求更新的客户端版本。请安装新版本后再打开。', action: '', label: '' };
      case 'server_down': {
        // This address has answered before: it is right, the server is away for now.
        const when = whenText(s.server_answered_at);
        return {
          text: `服务器 ${s.server || where} 暂时连不上${words && words !== '连不上服务器' ? `（${words}）` : ''}。节点会一直自动重试，连上后接着采集，不用改设置。${when ? `上次连上是${when}。` : ''}`,
          action: '',
          label: '',
        };
      }
      case 'server_unreachable':
        return { text: `连不上服务器 ${where}${words && words !== '连不上服务器' ? `（${words}）` : ''}：这个地址还从来没有连上过，可能写错了，或者这台电脑现在上不了网。`, action: 'server', label: '修改服务器地址' };
      case 'server_wrong':
        return { text: `服务器地址 ${where} 看起来不对：那里找不到采集服务。请对照管理后台里的启动命令检查地址。`, action: 'server', label: '修改服务器地址' };
      case 'server_failing':
        return { text: `服务器 ${where} 出错了${words ? `（${words}）` : ''}。一般会自己恢复，客户端会一直重试；这个地址还没有连上过，如果写错了可以修改。`, action: 'server', label: '修改服务器地址' };
      default:
        return null;
    }
  }

  function renderProblem(s) {
    const p = problemOf(s);
    const box = $('problem');
    setHidden(box, !p);
    if (!p) {
      if (changing) closeChange();
      return;
    }
    setData(box, 'problem', s.problem);
    setText($('problem-text'), p.text);
    const action = $('problem-action');
    setText(action, p.label);
    setData(action, 'action', p.action);
    setHidden($('problem-actions'), p.action === '' || changing !== '');
    if (changing && changing !== p.action) closeChange();
    setText($('retoken-server'), s.server_address || s.server || '');
  }

  function openChange(which) {
    changing = which;
    // While the token or the address is being changed the phones take the feed's room, so the
    // phone card stays in view beside the form.
    setData($('dash'), 'changing', which);
    setHidden($('problem-actions'), true);
    setHidden($('retoken-form'), which !== 'token');
    setHidden($('reserver-form'), which !== 'server');
    if (which === 'token') {
      $('retoken-input').value = '';
      fieldNote($('retoken-note'), '', '');
      setHidden($('retoken-error'), true);
      $('retoken-input').focus();
    } else {
      $('reserver-input').value = (state && state.server_address) || '';
      fieldNote($('reserver-note'), '', '');
      setHidden($('reserver-error'), true);
      $('reserver-input').focus();
    }
  }

  function closeChange() {
    changing = '';
    setData($('dash'), 'changing', '');
    setHidden($('retoken-form'), true);
    setHidden($('reserver-form'), true);
    const p = state && problemOf(state);
    setHidden($('problem-actions'), !p || p.action === '');
  }

  async function submitChange(which) {
    const button = $(which === 'token' ? 'retoken-connect' : 'reserver-connect');
    const err = $(which === 'token' ? 'retoken-error' : 'reserver-error');
    if (button.disabled) return;
    const label = button.textContent;
    button.disabled = true;
    button.textContent = '正在连接…';
    setHidden(err, true);
    try {
      const r = which === 'token'
        ? await host('change_token', [$('retoken-input').value])
        : await host('change_server', [$('reserver-input').value]);
      if (r && r.ok) {
        $('retoken-input').value = '';
        fieldNote($('retoken-note'), '', '');
        closeChange();
        notice(which === 'token' ? '已换上新令牌，正在连接' : '已改用新地址，正在连接');
      } else {
        setText(err, (r && r.error) || '连接失败');
        setHidden(err, false);
      }
    } catch (e) {
      setText(err, errorText(e));
      setHidden(err, false);
    } finally {
      button.disabled = false;
      button.textContent = label;
      poll();
    }
  }

  // ---- Closing while a phone collects ----------------------------------------------------
  // The two questions a close can raise: a phone collecting (closing interrupts it), or, with the
  // status icon there, the first close (collecting goes on in the background; said once).
  const CLOSE = {
    collecting: { text: '有手机正在采集，关闭会中断这个任务', yes: '仍然关闭', quit: false, no: '不关了' },
    background: {
      text: '关掉窗口后，采集会在后台继续。要再打开窗口，点屏幕状态栏里的采集节点图标，或者再启动一次采集节点；图标的菜单里也能暂停或退出。',
      yes: '知道了，关掉窗口',
      quit: true,
      no: '不关了',
    },
  };

  function renderClose(s) {
    const kind = s.close_pending ? (s.close_kind === 'background' ? 'background' : 'collecting') : '';
    const box = $('close-confirm');
    if (kind === (box.hidden ? '' : box.dataset.kind)) return;
    setHidden(box, kind === '');
    setHidden($('buttons'), kind !== '' || !$('forget-confirm').hidden);
    if (kind === '') return;
    const c = CLOSE[kind];
    box.dataset.kind = kind;
    setText($('close-question'), c.text);
    setText($('close-yes'), c.yes);
    setAttr($('close-yes'), 'class', kind === 'background' ? 'primary' : 'danger');
    setHidden($('close-quit'), !c.quit);
    setText($('close-no'), c.no);
    window.focus();
    $(kind === 'background' ? 'close-yes' : 'close-no').focus();
  }

  async function quitClient() {
    try {
      await host('quit');
    } catch (e) {
      notice(errorText(e), 'err');
    }
  }

  async function answerClose(close) {
    try {
      await host(close ? 'close_window' : 'cancel_close');
    } catch (e) {
      notice(errorText(e), 'err');
    }
    poll();
  }

  // ---- Start at login --------------------------------------------------------------------
  let autostartBusy = false;
  function renderAutostart(s) {
    const a = s.autostart || {};
    const box = $('autostart');
    if (!autostartBusy && box.checked !== !!a.enabled) box.checked = !!a.enabled;
    setDisabled(box, autostartBusy || !a.supported);
    setAttr($('autostart-label'), 'title', a.supported ? null : '这个系统上还不能从这里设置开机自动启动');
  }

  async function toggleAutostart() {
    const box = $('autostart');
    const on = box.checked;
    autostartBusy = true;
    try {
      const r = await host('set_autostart', [on]);
      if (r && r.ok === false) {
        box.checked = !on;
        notice(r.error || '没能设置开机自动启动', 'err');
      } else {
        notice(on ? '已设置：登录电脑后自动打开采集节点' : '已取消开机自动启动');
      }
    } catch (e) {
      box.checked = !on;
      notice(errorText(e), 'err');
    } finally {
      autostartBusy = false;
      poll();
    }
  }

  // The last error in words; expanded, the technical text behind them too.
  function renderLastError(text, detail) {
    const box = $('last-error');
    const empty = text === '';
    setData(box, 'empty', empty ? 'true' : 'false');
    const open = box.getAttribute('aria-expanded') === 'true';
    setText($('last-error-text'), empty ? '无' : open && detail ? `${text}\n${detail}` : text);
    setAttr(box, 'title', empty ? null : detail ? `${text}\n${detail}` : text);
    if (empty) setAttr(box, 'aria-expanded', 'false');
    setDisabled(box, empty);
  }

  function isCollecting(s) {
    if (s.connection === 'online' || s.connection === 'connecting') return true;
    return s.connection === 'error' && running;
  }

  let toggling = false;
  function renderToggle(s) {
    if (toggling) return;
    const on = isCollecting(s);
    const button = $('toggle');
    setIcon(button, on ? 'pause' : 'play');
    setText($('toggle-text'), on ? '暂停采集' : '继续采集');
    setData(button, 'action', on ? 'disconnect' : 'resume');
  }

  let noticeTimer = 0;
  // `keep`: the text stays (and wraps) until the next notice, for one the user has to act on.
  // `detail`: the technical text behind it, one click away ("详情").
  function notice(text, tone, keep, detail) {
    const el = $('notice');
    clearTimeout(noticeTimer);
    if (text && !keep && !detail) noticeTimer = setTimeout(() => notice(''), 10000);
    setText(el, text);
    setData(el, 'tone', tone || '');
    setData(el, 'keep', keep || detail ? 'true' : 'false');
    setAttr(el, 'title', text || null);
    setText($('notice-detail'), detail || '');
    setHidden($('notice-more'), !detail);
    setAttr($('notice-more'), 'aria-expanded', 'false');
    setHidden($('notice-detail'), true);
  }

  async function toggle() {
    if (toggling) return;
    toggling = true;
    const button = $('toggle');
    const action = button.dataset.action === 'disconnect' ? 'disconnect' : 'resume';
    button.disabled = true;
    const busy = action === 'disconnect' && state && Array.isArray(state.devices) &&
      state.devices.some((d) => d.state === 'busy' && d.progress != null);
    setText($('toggle-text'), action === 'disconnect' ? '正在暂停…' : '正在启动…');
    notice(busy ? '手上的任务会先做完再停下，手机在这期间还会动' : '');
    try {
      const r = await host(action);
      if (r && r.ok === false) notice(r.error || '操作没有成功', 'err');
    } catch (e) {
      notice(errorText(e), 'err');
    } finally {
      toggling = false;
      button.disabled = false;
      if (state) renderToggle(state);
      poll();
    }
  }

  async function openDataDir() {
    notice('');
    try {
      const r = await host('open_data_dir');
      if (r && r.ok === false) notice('打不开数据文件夹：' + (r.error || ''), 'err', true, r.detail || '');
      else notice('已打开数据文件夹；把需要的运行记录发给客服即可');
    } catch (e) {
      notice('打不开数据文件夹：' + errorText(e), 'err');
    }
  }

  function askForget() {
    setHidden($('buttons'), true);
    setHidden($('forget-confirm'), false);
    $('forget-no').focus();
  }
  function cancelForget(refocus) {
    if ($('forget-confirm').hidden) return;
    setHidden($('forget-confirm'), true);
    setHidden($('buttons'), false);
    if (refocus) $('forget').focus();
  }
  async function forget() {
    $('forget-yes').disabled = true;
    try {
      await host('forget');
      notice('');
      cancelForget(false);
    } catch (e) {
      notice('没能忘记令牌：' + errorText(e), 'err');
    } finally {
      $('forget-yes').disabled = false;
      poll();
    }
  }

  function wireDash() {
    $('toggle').addEventListener('click', toggle);
    $('problem-action').addEventListener('click', (e) => openChange(e.currentTarget.dataset.action));
    $('retoken-form').addEventListener('submit', (e) => { e.preventDefault(); submitChange('token'); });
    $('reserver-form').addEventListener('submit', (e) => { e.preventDefault(); submitChange('server'); });
    $('retoken-cancel').addEventListener('click', closeChange);
    $('reserver-cancel').addEventListener('click', closeChange);
    $('close-yes').addEventListener('click', () => answerClose(true));
    $('close-no').addEventListener('click', () => answerClose(false));
    $('close-quit').addEventListener('click', quitClient);
    $('notice-more').addEventListener('click', () => {
      const open = $('notice-detail').hidden;
      setHidden($('notice-detail'), !open);
      setAttr($('notice-more'), 'aria-expanded', open ? 'true' : 'false');
    });
    $('autostart').addEventListener('change', toggleAutostart);
    $('open-data').addEventListener('click', openDataDir);
    $('forget').addEventListener('click', askForget);
    $('forget-no').addEventListener('click', () => cancelForget(true));
    $('forget-yes').addEventListener('click', forget);
    $('forget-confirm').addEventListener('keydown', (e) => {
      if (e.key === 'Escape') cancelForget(true);
    });
    $('last-error').addEventListener('click', () => {
      const box = $('last-error');
      if (box.dataset.empty === 'true') return;
      box.setAttribute('aria-expanded', box.getAttribute('aria-expanded') === 'true' ? 'false' : 'true');
      if (state) renderLastError(state.last_error_words || state.last_error || '', state.last_error_words ? state.last_error || '' : '');
    });
    $('feed').addEventListener('click', (e) => {
      const li = e.target.closest('li');
      if (li && !window.getSelection().toString()) li.classList.toggle('open');
    });
  }

  // ---- Phones ------------------------------------------------------------------------------
  const DEVICE_STATE = {
    idle: ['online', '空闲'],
    waiting: ['idle', '未就绪'],
    busy: ['busy', '采集中'],
    offline: ['offline', '离线'],
    skipped: ['skipped', '已跳过'],
  };
  const cards = new Map();  // serial -> <li>
  const fixes = new Map();  // serial -> {busy, text, tone}: what the input-method button said last
  let hint = null;          // the install hint, asked for once

  function renderDevices(devices, s) {
    const list = $('device-list');
    const seen = new Set();
    let before = list.firstElementChild;
    for (const d of devices) {
      const serial = String(d.serial);
      seen.add(serial);
      let li = cards.get(serial);
      if (!li) {
        li = $('device-template').content.firstElementChild.cloneNode(true);
        li.dataset.serial = serial;
        wireDevice(li, serial);
        cards.set(serial, li);
      }
      if (li !== before) list.insertBefore(li, before);
      else before = before.nextElementSibling;
      updateDevice(li, d, s);
    }
    for (const [serial, li] of cards) {
      if (!seen.has(serial)) {
        li.remove();
        cards.delete(serial);
        fixes.delete(serial);
        picked.delete(serial);
      }
    }
    setText($('device-count'), devices.length ? String(devices.length) : '');
    const empty = $('devices-empty');
    let emptyText = '';
    if (devices.length === 0) {
      // Collecting that could not start was never stopped by staff: say what lets it start.
      if (s.blocked) emptyText = '照上面的说明做好后点“继续采集”，这里会列出接好的手机。';
      else if (s.connection === 'idle' || !isCollecting(s)) emptyText = '采集停止时不检查手机；继续采集后这里会列出接好的手机。';
      else if (s.connection === 'connecting') emptyText = '正在查找手机…';
      else emptyText = '没有找到手机。用 USB 接好手机、在手机上允许 USB 调试，约 30 秒内会出现在这里。';
    }
    setText(empty, emptyText);
    setHidden(empty, emptyText === '');
  }

  function chip(el, name, tone, mark, text) {
    setData(el, 'tone', tone);
    setIcon(q(el, '.chip-mark'), mark);
    setText(q(el, '.chip-text'), name + '：' + text);
    setAttr(el, 'title', name + '：' + text);
  }

  // Why an attached phone cannot take a task now, or '' when it can.
  function notReady(s) {
    if (s.blocked) return '还不能采集，先照上面的说明做';
    if (s.paused) return '已暂停，点「继续采集」后接着干';
    if (s.connection === 'online') return '';
    if (s.problem === 'token_rejected') return '令牌被拒绝，换了令牌才能采集';
    if (s.problem === 'outdated') return '客户端版本过低，更新后才能采集';
    if (s.connection === 'error') return '连上服务器后才能采集';
    if (s.connection === 'connecting') return '正在连接服务器…';
    return '采集没有在运行';
  }

  function updateDevice(li, d, s) {
    let stateName = DEVICE_STATE[d.state] ? d.state : 'offline';
    // A phone is shown ready only while the node can actually give it a task.
    const blocked = stateName === 'idle' ? notReady(s) : '';
    if (blocked) stateName = 'waiting';
    const [icon, label] = DEVICE_STATE[stateName];
    setData(li, 'state', stateName);
    setText(q(li, '.dev-label'), d.label || d.serial);
    setText(q(li, '.dev-serial'), d.label && d.label !== d.serial ? d.serial : '');
    setIcon(q(li, '.badge'), icon);
    setText(q(li, '.badge-text'), label);
    const detail = blocked || d.detail || (stateName === 'idle' ? '待命，等下一个任务' : '');
    setText(q(li, '.dev-detail'), detail);
    setAttr(q(li, '.dev-detail'), 'title', detail || null);

    const p = typeof d.progress === 'number' && isFinite(d.progress) ? Math.max(0, Math.min(1, d.progress)) : 0;
    const bar = q(li, '.bar');
    const value = p.toFixed(3);
    if (bar.style.getPropertyValue('--p') !== value) bar.style.setProperty('--p', value);

    const app = q(li, '.chip[data-part="app"]');
    if (d.has_target_app === true) chip(app, '目标 App', 'ok', 'ok', '已装');
    else if (d.has_target_app === false) chip(app, '目标 App', 'bad', 'err', '没装');
    else chip(app, '目标 App', 'unknown', 'unknown', '未知');
    const ime = q(li, '.chip[data-part="ime"]');
    if (d.has_ime === false) chip(ime, 'ADBKeyboard 输入法', 'bad', 'err', '没装');
    else if (d.ime_enabled === false) chip(ime, 'ADBKeyboard 输入法', 'bad', 'warn', '未启用');
    else if (d.has_ime === true && d.ime_enabled === true) chip(ime, 'ADBKeyboard 输入法', 'ok', 'ok', '已启用');
    else chip(ime, 'ADBKeyboard 输入法', 'unknown', 'unknown', '未知');

    const problems = Array.isArray(d.problems) ? d.problems.map(String) : [];
    const ul = q(li, '.problems');
    if (ul.dataset.text !== problems.join('\n')) {
      ul.dataset.text = problems.join('\n');
      ul.replaceChildren(...problems.map((t) => {
        const item = document.createElement('li');
        item.textContent = t;
        return item;
      }));
    }

    const serial = String(d.serial);
    const enable = q(li, '.fix-enable');
    const install = q(li, '.fix-setup');
    const needsEnable = d.fixable === 'ime_disabled';
    let fix = fixes.get(serial);
    // What the button said stays until the next device listing no longer asks for the fix.
    if (!needsEnable && fix && !fix.busy) {
      fixes.delete(serial);
      fix = undefined;
    }
    setHidden(enable, !needsEnable && !fix);
    renderFix(li, fix);
    const installs = (s && s.installs) || {};
    const progress = installs[serial];
    // The install box stays while an install runs or its outcome is there to read.
    const showInstall = d.fixable === 'ime_missing' || !!(progress && progress.running) || !!picked.get(serial);
    setHidden(install, !showInstall);
    if (showInstall) {
      fillHint(li);
      renderInstall(li, serial, progress);
    }
  }

  // ---- Installing ADBKeyBoard from the window ------------------------------------------------
  const picked = new Map();  // serial -> {text, tone}: what the page itself has to say (file read)

  function renderInstall(li, serial, p) {
    const running = !!(p && p.running);
    const local = picked.get(serial);
    setDisabled(q(li, '.install-ime'), running);
    setDisabled(q(li, '.pick-apk'), running);
    setText(q(li, '.install-ime'), running ? '正在安装…' : '安装已下载的 ADBKeyBoard');
    setHidden(q(li, '.install-progress'), !running);
    if (running) {
      const bar = q(li, '.install-bar');
      if (bar.value !== p.step) bar.value = p.step;
      setAttr(bar, 'max', p.steps || 4);
      setText(q(li, '.install-step'), `第 ${p.step}/${p.steps || 4} 步：${p.text}`);
    }
    const msg = q(li, '.install-msg');
    let text = '';
    let tone = '';
    if (local) {
      text = local.text;
      tone = local.tone;
    } else if (p && !p.running) {
      text = p.ok ? p.text : p.error;
      tone = p.ok ? 'ok' : 'err';
    }
    setText(msg, text);
    setData(msg, 'tone', tone);
  }

  async function installIme(li, serial, args) {
    picked.delete(serial);
    try {
      const r = await host(args ? 'install_ime_file' : 'install_ime', args ? [serial, ...args] : [serial, '']);
      if (r && r.ok === false && state && !(state.installs || {})[serial]) picked.set(serial, { text: r.error, tone: 'err' });
    } catch (e) {
      picked.set(serial, { text: errorText(e), tone: 'err' });
    }
    poll();
  }

  function readPicked(li, serial, file) {
    if (!file) return;
    if (file.size >= 20 * 1024 * 1024) {
      picked.set(serial, { text: `这个文件太大（20 MB 以上），不像 ADBKeyboard 的安装包：${file.name}`, tone: 'err' });
      renderInstall(li, serial, null);
      return;
    }
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result || '');
      installIme(li, serial, [file.name, url.slice(url.indexOf(',') + 1)]);
    };
    reader.onerror = () => {
      picked.set(serial, { text: '读不了选中的文件：' + file.name, tone: 'err' });
      renderInstall(li, serial, null);
    };
    reader.readAsDataURL(file);
  }

  function renderFix(li, fix) {
    const button = q(li, '.enable-ime');
    const msg = q(li, '.fix-msg');
    const busy = !!(fix && fix.busy);
    setDisabled(button, busy || !!(fix && fix.tone === 'ok'));
    setText(button, busy ? '正在启用…' : '启用输入法');
    setText(msg, fix ? fix.text : '');
    setData(msg, 'tone', fix ? fix.tone : '');
  }

  function wireDevice(li, serial) {
    q(li, '.enable-ime').addEventListener('click', async () => {
      const current = fixes.get(serial);
      if (current && current.busy) return;
      fixes.set(serial, { busy: true, text: '正在手机上启用 ADBKeyboard，最多要 40 秒…', tone: '' });
      renderFix(li, fixes.get(serial));
      let fix;
      try {
        const r = await host('enable_ime', [serial]);
        fix = r && r.ok
          ? { busy: false, text: '已启用。手机状态约 30 秒内刷新。', tone: 'ok' }
          : { busy: false, text: (r && r.error) || '启用没有成功', tone: 'err' };
      } catch (e) {
        fix = { busy: false, text: errorText(e), tone: 'err' };
      }
      fixes.set(serial, fix);
      if (li.isConnected) renderFix(li, fix);
    });
    q(li, '.fix-install').addEventListener('toggle', (e) => {
      // While someone reads the hint the phones take the room of the feed, so the text is read
      // whole rather than through a small scrolling box.
      const reading = document.querySelector('.fix-install[open]') !== null;
      setData($('dash'), 'reading', reading ? 'hint' : '');
      if (e.currentTarget.open) e.currentTarget.scrollIntoView({ block: 'nearest' });
    });
    q(li, '.get-apk').addEventListener('click', () => loadHint().then((h) => openUrl(String((h && h.apk) || ''))));
    q(li, '.install-ime').addEventListener('click', () => installIme(li, serial, null));
    q(li, '.pick-apk').addEventListener('click', () => q(li, '.apk-file').click());
    q(li, '.apk-file').addEventListener('change', (e) => {
      const file = e.currentTarget.files && e.currentTarget.files[0];
      e.currentTarget.value = '';
      readPicked(li, serial, file);
    });
    q(li, '.open-home').addEventListener('click', (e) => openUrl(e.currentTarget.dataset.url));
    q(li, '.hint').addEventListener('click', (e) => {
      const link = e.target.closest('button.link');
      if (link) openUrl(link.dataset.url);
    });
  }

  function loadHint() {
    if (!hint) {
      hint = host('install_hint').catch((e) => ({ text: '读不到安装说明：' + errorText(e), url: '' }));
    }
    return hint;
  }

  // The hint's text with each web address as a button that asks the client to open it.
  function fillHint(li) {
    const pre = q(li, '.hint');
    if (pre.dataset.filled === 'true') return;
    pre.dataset.filled = 'true';  // once per card; a failed call shows its error instead
    loadHint().then((h) => {
      const text = String((h && h.text) || '');
      const parts = text.split(/(https?:\/\/[^\s，。；）]+)/);
      pre.replaceChildren(...parts.map((part, i) => {
        if (i % 2 === 0) return document.createTextNode(part);
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'link';
        b.dataset.url = part;
        b.textContent = part;
        return b;
      }));
      const home = q(li, '.open-home');
      const url = String((h && h.url) || '');
      home.dataset.url = url;
      setText(home, url ? '项目主页 ' + url : '');
      setHidden(home, url === '');
    });
  }

  async function openUrl(url) {
    if (!url) return;
    try {
      const r = await host('open_url', [url]);
      if (r && r.ok === false) notice('打不开网址：' + (r.error || '') + '。网址是 ' + url, 'err', true, r.detail || '');
      else notice('已在浏览器中打开 ' + url);
    } catch (e) {
      notice('打不开网址：' + errorText(e), 'err');
    }
  }

  // ---- Activity feed -----------------------------------------------------------------------
  // Rows are kept and only what changed is touched: new events come on top, the oldest drop off the
  // bottom, and a repeated warning the client folded into an older row moves that row to the top
  // with its count. The list scrolls inside its own box and keeps its place when someone is
  // reading further down.
  const SVG = 'http://www.w3.org/2000/svg';
  const LEVEL = { info: ['info', '信息'], ok: ['ok', '完成'], warn: ['warn', '注意'], err: ['err', '错误'] };
  let shownKeys = [];
  let rowsByKey = new Map();  // key -> <li>

  function eventKey(e) {
    return [e.at, e.level, e.message, e.count || 1, e.since || '', e.detail || ''].join('\u0001');
  }

  // The sentence as shown: a folded row says how often and when last ("×15，最近 10:42").
  function eventText(e) {
    const count = Number(e.count) || 1;
    return count > 1 ? `${e.message} ×${count}，最近 ${e.at}` : String(e.message);
  }

  function eventRow(e) {
    const li = document.createElement('li');
    const [icon, name] = LEVEL[e.level] || LEVEL.info;
    li.dataset.level = LEVEL[e.level] ? e.level : 'info';
    const time = document.createElement('time');
    // A folded row starts when the first of its kind came.
    time.textContent = (Number(e.count) || 1) > 1 && e.since ? e.since : e.at;
    const lvl = document.createElement('span');
    lvl.className = 'lvl';
    lvl.dataset.level = li.dataset.level;
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'ico');
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(SVG, 'use');
    use.setAttribute('href', '#i-' + icon);
    svg.append(use);
    lvl.append(svg);
    const sr = document.createElement('span');
    sr.className = 'sr';
    sr.textContent = name;
    lvl.append(sr);
    const msg = document.createElement('span');
    msg.className = 'msg';
    const said = eventText(e);
    msg.textContent = said;
    msg.title = said;
    if (e.detail) {
      // The technical text behind the sentence, shown when the row is opened.
      li.dataset.detail = 'true';
      const detail = document.createElement('span');
      detail.className = 'detail';
      detail.textContent = String(e.detail);
      msg.append(detail);
      msg.title = `${said}\n${e.detail}`;
    }
    li.append(time, lvl, msg);
    return li;
  }

  function renderEvents(events) {
    const list = $('feed');
    const counts = new Map();
    const keys = events.map((e) => {
      const key = eventKey(e);
      const n = counts.get(key) || 0;
      counts.set(key, n + 1);
      return key + '\u0002' + n;
    });
    if (keys.length === shownKeys.length && keys.every((k, i) => k === shownKeys[i])) return;
    // The first row in view, to keep it in view.
    let anchor = null;
    let anchorTop = 0;
    const top = list.scrollTop;
    if (top > 0) {
      for (const li of list.children) {
        if (li.offsetTop - list.offsetTop + li.offsetHeight > top) {
          anchor = li;
          anchorTop = li.offsetTop;
          break;
        }
      }
    }
    const next = new Map();
    let before = list.firstElementChild;
    events.forEach((e, i) => {
      const li = rowsByKey.get(keys[i]) || eventRow(e);
      next.set(keys[i], li);
      if (li !== before) list.insertBefore(li, before);
      else before = before.nextElementSibling;
    });
    for (const [key, li] of rowsByKey) if (!next.has(key)) li.remove();
    rowsByKey = next;
    shownKeys = keys;
    if (anchor && anchor.isConnected) list.scrollTop = top + (anchor.offsetTop - anchorTop);
    setHidden($('feed-empty'), keys.length !== 0);
  }

  // ---- Start -------------------------------------------------------------------------------
  // The client asks for a look at the state at once when it has a question for the user (a
  // close while a phone collects); otherwise the page polls on its own.
  window.qoxPoll = () => { poll(); };
  wireSetup();
  wireDash();
  poll();
})();
