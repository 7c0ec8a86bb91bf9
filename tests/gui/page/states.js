// State records as the client's get_state returns them, for the page tests.
'use strict';

const DEFAULT_SERVER = 'https://orvex.example/api';
const HOME = 'https://github.com/senzhk/ADBKeyBoard';
const APK = 'https://github.com/senzhk/ADBKeyBoard/raw/master/ADBKeyboard.apk';

const ADB_MISSING = [
  '没找到 adb。它是驱动安卓手机的工具，需要先装：',
  'macOS：终端里执行 brew install --cask android-platform-tools',
  'Windows：下载 Android Platform Tools，解压后把目录加进 PATH',
  'Linux（Debian/Ubuntu）：sudo apt install adb',
].join('\n');

const INSTALL_HINT = [
  '这台手机没装 ADBKeyboard。',
  '',
  '采集时要往搜索框输入中文，而中文只能通过它来发送——系统自带输入法收不到我们发的指令，没有它搜索框会一直是空的。',
  '',
  '装法（在这台电脑上执行）：',
  `  1. 下载 ${APK}`,
  '  2. adb install ADBKeyboard.apk',
  '  3. 回到这里点「启用输入法」',
  '',
  '它是个开源小工具（GPL-2.0），只有 17KB，只做一件事：接收电脑发来的文字并填进输入框。',
].join('\n');

function base(extra = {}) {
  return {
    version: '0.2.2',
    configured: true,
    default_server: DEFAULT_SERVER,
    server_override: '',
    setup_error: '',
    connection: 'idle',
    headline: '未连接',
    server: 'orvex.example',
    devices: [],
    events: [],
    completed_today: 0,
    last_error: '',
    problem: '',
    last_error_words: '',
    server_answered_at: null,
    blocked: false,
    paused: false,
    finishing: false,
    server_address: DEFAULT_SERVER,
    token_prefix: 'qoxn_',
    close_pending: false,
    close_kind: '',
    background: false,
    autostart: { supported: true, enabled: false },
    installs: {},
    ...extra,
  };
}

function device(serial, label, extra = {}) {
  return {
    serial,
    label,
    state: 'idle',
    detail: '',
    progress: null,
    problems: [],
    fixable: '',
    has_target_app: true,
    has_ime: true,
    ime_enabled: true,
    ...extra,
  };
}

function event(at, level, message, more = {}) {
  return { at, level, message, ...more };
}

const FEED = [
  event('09:41', 'ok', '采集完成 · 迪奥真我香水 ¥309'),
  event('09:40', 'info', '领到任务 · 迪奥真我香水'),
  event('09:38', 'err', '采集失败 · 祖玛珑蓝风铃 · 手机 Mi 13：页面要求登录，需要在手机上登录目标 App 后重试',
    { detail: '采集失败（重试 3 次）：页面要求登录，需要在手机上登录目标 App 后重试' }),
  event('09:36', 'ok', '采集完成 · 小样 5ml ¥12.5'),
  event('09:35', 'warn', '心跳失败，稍后重试：连不上服务器', { detail: '无法连接云端（ConnectionRefused）' }),
  event('09:30', 'ok', '已连接 · 2 台手机就绪'),
];

// The phones of a busy shop: one collecting, one per fixable code, one offline, one emulator and
// one whose readiness could not be determined.
const DEVICES = [
  device('R5CT1234ABC', 'SM-S9180', { state: 'busy', detail: '迪奥真我香水', progress: 0.5, problems: [] }),
  device('8A7X0042', 'Mi 13', {
    problems: ['没装 ADBKeyboard，中文搜索词输不进去'],
    fixable: 'ime_missing',
    has_ime: false,
    ime_enabled: false,
  }),
  device('HQ55AA01', 'PGT-AN10', {
    problems: ['ADBKeyboard 装了但没启用'],
    fixable: 'ime_disabled',
    ime_enabled: false,
  }),
  device('0123456789', '0123456789', { state: 'offline', detail: '未授权或已断开', has_target_app: null, has_ime: null, ime_enabled: null }),
  device('emulator-5554', 'sdk_gphone64_x86_64', { state: 'skipped', detail: '模拟器采不到价格', problems: ['模拟器采不到价格'], has_target_app: null, has_ime: null, ime_enabled: null }),
  device('Z9Y8X7', 'V2309A', { has_target_app: null, has_ime: null, ime_enabled: null }),
];

const states = {
  firstRun: () => base({ configured: false }),
  adbMissing: () => base({ configured: false, setup_error: ADB_MISSING }),
  online: (extra = {}) => base({
    connection: 'online',
    headline: '正在采集',
    completed_today: 128,
    devices: DEVICES,
    events: FEED,
    ...extra,
  }),
  paused: (extra = {}) => base({ headline: '已暂停', paused: true, completed_today: 128, events: FEED, ...extra }),
  rejected: () => base({
    connection: 'error',
    headline: '令牌被拒绝',
    problem: 'token_rejected',
    devices: [device('R5CT1234ABC', 'Samsung SM-S9180')],
    last_error: '401 令牌无效或已被吊销，请到管理后台重新生成',
    events: [event('09:30', 'err', '节点被拒绝：401 令牌无效或已被吊销，请到管理后台重新生成')],
  }),
  unreachable: () => base({
    connection: 'error',
    headline: '连不上服务器',
    problem: 'server_unreachable',
    devices: [device('R5CT1234ABC', 'Samsung SM-S9180')],
    last_error: '无法连接云端（ConnectionRefused）',
    last_error_words: '连不上服务器',
    events: [event('09:35', 'warn', '心跳失败，稍后重试：连不上服务器', { detail: '无法连接云端（ConnectionRefused）' })],
  }),
  // The same failure from an address that answered before: the server is away, not wrong.
  serverDown: () => base({
    connection: 'error',
    headline: '连不上服务器',
    problem: 'server_down',
    server_answered_at: '2026-12-15 09:12',
    devices: [device('R5CT1234ABC', 'Samsung SM-S9180')],
    last_error: '无法连接云端（ConnectionRefused）',
    last_error_words: '连不上服务器',
    completed_today: 41,
    events: [
      event('09:29', 'warn', '拉取任务失败：连不上服务器', { detail: '无法连接云端（ConnectionRefused）', count: 15, since: '09:13' }),
      event('09:28', 'warn', '心跳失败，稍后重试：连不上服务器', { detail: '无法连接云端（ConnectionRefused）', count: 32, since: '09:13' }),
      event('09:12', 'ok', '采集完成 · 迪奥真我香水 ¥309'),
      event('09:11', 'info', '领到任务 · 迪奥真我香水'),
    ],
  }),
  adbMissingPaused: () => base({ headline: '还不能采集', blocked: true, setup_error: ADB_MISSING, completed_today: 12, events: FEED }),
  wrongServer: () => base({
    connection: 'error',
    headline: '连不上服务器',
    problem: 'server_wrong',
    server: 'orvex.example',
    server_override: 'https://orvex.example/wrong',
    server_address: 'https://orvex.example/wrong',
    devices: [device('R5CT1234ABC', 'Samsung SM-S9180')],
    last_error: '404 Not Found',
    last_error_words: '服务器上找不到采集服务',
    events: [event('09:35', 'warn', '心跳失败，稍后重试：服务器上找不到采集服务', { detail: '404 Not Found' })],
  }),
};

module.exports = { states, device, event, FEED, DEVICES, ADB_MISSING, INSTALL_HINT, DEFAULT_SERVER, HOME, APK };
