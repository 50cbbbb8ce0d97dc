// The application's question dialog, answered from the page: every question shown from now on is
// recorded as shown (in window[record]) and answered with `answer`, the way a person who always
// clicks the same button would. Calling it again starts a new record with a new answer.
export const QUESTION = '[data-testid="confirm-question"]';

export const answerQuestions = (app, answer, record = "__asked") => app.executeScript(`
  window[${JSON.stringify(record)}] = [];
  window.__questionAnswerer?.disconnect();
  const answerShown = () => {
    const dialog = document.querySelector(${JSON.stringify(QUESTION)} + ":not([data-answered])");
    if (!dialog) return;
    dialog.dataset.answered = "true";
    window[${JSON.stringify(record)}].push(dialog.querySelector('[data-testid="confirm-question-message"]').textContent);
    dialog.querySelector(${answer ? "'[data-testid=\"confirm-question-confirm\"]'" : "'[data-testid=\"confirm-question-cancel\"]'"}).click();
  };
  window.__questionAnswerer = new MutationObserver(answerShown);
  window.__questionAnswerer.observe(document.body, { childList: true, subtree: true });
  answerShown();
  return true;`);

// Stops answering: later questions stay open for the test to look at and answer.
export const stopAnsweringQuestions = (app) => app.executeScript(`window.__questionAnswerer?.disconnect(); window.__questionAnswerer = undefined; return true;`);
