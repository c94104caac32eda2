// Reports a testharness.js run: every test's name, status and message, to the page (window.suiteResults,
// read by the self-test) and to the test server (/ctl/result, read for browsers without a self-test).
(() => {
  const names = ['PASS', 'FAIL', 'TIMEOUT', 'NOTRUN', 'PRECONDITION_FAILED'];
  add_completion_callback((tests, status) => {
    const results = {
      harness: names[status.status] === 'PASS' ? 'OK' : ['OK', 'ERROR', 'TIMEOUT', 'PRECONDITION_FAILED'][status.status],
      harnessMessage: status.message || null,
      tests: tests.map((t) => ({ name: t.name, status: names[t.status], message: t.message || null })),
    };
    window.suiteResults = results;
    fetch('/ctl/result', { method: 'POST', body: JSON.stringify({ group: window.SUITE_GROUP, results }) }).catch(() => {});
  });
})();
