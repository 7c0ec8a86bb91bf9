// Drives the client's bridge through the page's own transport and reports what came back.
'use strict';

(async () => {
  const host = window.qoxHost;
  const report = {};
  const mode = document.body.dataset.rounds;

  if (mode) {
    // Round-trip timing: get_state after get_state, as the page polls.
    const rounds = Number(mode);
    const times = [];
    for (let i = 0; i < rounds; i++) {
      const t0 = performance.now();
      await host('get_state');
      times.push(performance.now() - t0);
    }
    await host('report', [{ times }]);
    return;
  }

  // Every method of the script API, with the arguments the page sends.
  const calls = [
    ['get_state', []], ['connect', ['qoxn_abc', '']], ['resume', []], ['disconnect', []], ['forget', []],
    ['enable_ime', ['SERIAL1']], ['install_hint', []], ['open_url', ['https://example.invalid/']],
    ['parse_command', ['qox-agent --token qoxn_abc']], ['open_data_dir', []], ['is_running', []], ['shutdown', []],
  ];
  const answers = await Promise.all(calls.map(([m, a]) => host(m, a)));
  report.answers = answers;
  report.types = answers.map((a) => (a === null ? 'null' : Array.isArray(a) ? 'array' : typeof a));

  // Overlapping calls: 'hold' returns only after 'release' ran, which it can do only beside it.
  const held = host('hold');
  report.release = await host('release');
  report.held = await held;

  // A failing call rejects with the client's message.
  try {
    await host('fail', ['bad']);
    report.failure = 'resolved';
  } catch (e) {
    report.failure = { isError: e instanceof Error, message: e.message };
  }

  // Leaving the page is refused: a link to another local page, one to the web, and a script.
  document.getElementById('away-link').click();
  document.getElementById('web-link').click();
  location.assign('away.html');
  window.open('away.html');
  await host('ping');
  await host('ping');
  report.still_here = location.pathname.endsWith('/index.html');

  await host('report', [report]);
})().catch((e) => window.qoxHost('report', [{ crash: String(e && e.stack || e) }]));
