// The contact form's browser side: fetches a captcha (its picture, and its
// digits spoken where the service offers that), does the proof of work the
// service may ask for, checks the fields and sends the message to contactd,
// all without reloading the page.
'use strict';

// Paths on the front server: /api/ is proxied to contactd, /captcha/
// publishes its captcha_directory (pictures and recordings).
const NEW_CAPTCHA = '/api/captcha/new';
const CAPTCHA_AUDIO = '/api/captcha/audio';
const SEND = '/api/contact/send';
const PICTURES = '/captcha/';
// The proof of work's worker, beside this file.
const POW_WORKER = 'pow-worker.js';

// The service's limits, inclusive, in bytes of UTF-8 ("é" takes 2). Visitors
// are told about characters; the bytes are what is checked underneath, so
// maxlength in the page is only a first guard.
const LIMITS = {
  name: [1, 200],
  email: [1, 200],
  phone: [0, 200],
  company: [0, 200],
  message: [1, 10000],
};

const form = document.getElementById('contact');
const picture = document.getElementById('captcha-picture');
const digits = document.getElementById('captcha-digits');
const newButton = document.getElementById('captcha-new');
const listenButton = document.getElementById('captcha-listen');
const player = document.getElementById('captcha-audio');
const captchaStatus = document.getElementById('captcha-status');
const sendButton = document.getElementById('send');
const statusBox = document.getElementById('status');
const office = document.getElementById('office');
const captchaGrid = document.querySelector('.captcha-grid');
const captchaLegend = document.querySelector('.captcha legend');
const help = document.getElementById('help');
const powBox = document.getElementById('pow');
const powBar = document.getElementById('pow-progress');
const powPercent = document.getElementById('pow-percent');
const powStatus = document.getElementById('pow-status');
const utf8 = new TextEncoder();
let captchaId = '';
let audioOffered = true; // until the service says otherwise (404)
let questionedEmail = null; // an address without "@" the visitor was asked about
let withPicture = true; // false where the service asks for the proof of work alone
let sending = false;
// The proof of work of the captcha on show, where the service asks for one.
let challenge = null; // { id, difficulty, solutions, prefilter, memory, passes }
let solution = ''; // the proof that solves it, once complete
// Set once the work cannot be done here (or not the work the service asks for): the sentence
// that says so. Send then stays busy, since the service would refuse every message.
let broken = '';
let rechallenges = 0; // the service's raised prices answered for the message being sent
const MAX_RECHALLENGES = 3;
let touched = false; // the work starts once the visitor touches the form
let sendWhenSolved = false; // Send was pressed while the work was running

const bytes = (text) => utf8.encode(text).length;
const characters = (n) => `${n} character${n === 1 ? '' : 's'}`;
const plain = (text) => !/[^\x00-\x7f]/.test(text);
const SPECIAL_NOTE = 'accented letters and other special characters count as 2 or more';

// How many characters must go from the end of `text` for it to fit in `max`
// bytes: the visitor's measure of a limit kept in bytes.
function excess(text, max) {
  const chars = [...text];
  let size = bytes(text);
  let n = 0;
  while (size > max) size -= bytes(chars[chars.length - ++n]);
  return n;
}

// Writes a message into one of the two live regions. `parts` are texts and
// nodes (a link), so that no markup is ever built from strings.
function say(box, kind, ...parts) {
  box.className = box === statusBox ? kind : `note ${kind}`; // 'ok', 'problem', 'busy' or ''
  box.replaceChildren(...parts.filter((part) => part !== ''));
}
const showStatus = (kind, ...parts) => say(statusBox, kind, ...parts);
function officeLink() {
  const link = office.cloneNode(true);
  link.removeAttribute('id');
  return link;
}

function setError(input, text, invalid = Boolean(text)) {
  document.getElementById(`${input.id}-error`).textContent = text;
  input.setAttribute('aria-invalid', invalid ? 'true' : 'false');
}

// Busy buttons are marked, not disabled: a disabled button drops the focus to
// the page's body, and the visitor's place with it.
function setBusy(button, busy) {
  if (busy) button.setAttribute('aria-disabled', 'true');
  else button.removeAttribute('aria-disabled');
}
const isBusy = (button) => button.getAttribute('aria-disabled') === 'true';

// POST a JSON body (or none); resolves to the status code, or 0 when the
// server could not be reached. Every answer is {"success":...}, so only
// the status matters, and the id of a new captcha.
async function post(path, body) {
  try {
    const response = await fetch(path, {
      method: 'POST',
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const answer = await response.json().catch(() => ({}));
    return { status: response.status, answer };
  } catch {
    return { status: 0, answer: {} };
  }
}

function pictureAlt() {
  const address = office.textContent;
  return audioOffered
    ? 'Captcha: distorted digits to type into the field below. '
      + 'To hear them instead, use the button “Listen to the digits”.'
    : 'Captcha: distorted digits to type into the field below. '
      + `Audio is not offered here: if you cannot see the picture, write to ${address}.`;
}

function resetPlayer() {
  player.pause();
  player.removeAttribute('src');
  player.load();
  player.hidden = true;
}

// Send stays marked busy while a message is on its way, while the proof of work it needs is
// not done yet, and for good once the work cannot be done here.
const updateSend = () => setBusy(sendButton,
                                 sending || Boolean(challenge && (!solution || broken)));

const within = (n, min, max) => Number.isSafeInteger(n) && n >= min && n <= max;
// The service's proof of work as the workers can do it, or null for any other. A challenge
// without `solutions` or `prefilter` asks for one solution and no prefilter.
function solvable(id, pow) {
  const { solutions = 1, prefilter = 0 } = pow;
  const ok = pow.algorithm === 'argon2id' && pow.lanes === 1
    && within(pow.difficulty, 1, 2 ** 53) && within(solutions, 1, 64)
    && within(prefilter, 0, 32) && within(pow.memory, 8, 1 << 20) && within(pow.passes, 1, 64)
    && Number.isSafeInteger(pow.difficulty * solutions);
  return ok ? { id, difficulty: pow.difficulty, solutions, prefilter, memory: pow.memory,
                passes: pow.passes } : null;
}

// The searchers, one per core the device reports (at most 8: past that a visitor's wait
// hardly shrinks, while each holds the function's memory). They start with the page's first
// challenge, so that their code is loaded and compiled before the visitor touches the form,
// and are kept for the page's life.
const WORKERS = Math.min(8, Math.max(1, Math.floor(navigator.hardwareConcurrency) || 1));
let workers = null;
let job = 0; // the number of the search running, 0 for none
let jobs = 0;
let found = []; // the solutions of the running search, as decimal text
let tried = []; // Argon2id evaluations per worker in the running search

function stopWork() {
  if (job && workers) for (const w of workers) w.postMessage({ job: 0 });
  job = 0;
}

// The work cannot be done here: said in one sentence with the site's address, and Send
// stays busy.
function workFailed(text) {
  stopWork();
  if (workers) for (const w of workers) w.terminate();
  workers = [];
  broken = text;
  if (challenge) showBroken();
}
// Said where the spam check's progress would be, with the site's address.
function showBroken() {
  powBox.hidden = true;
  say(powStatus, 'problem', broken, officeLink(), '.');
  if (sendWhenSolved) {
    showStatus('problem', 'The message was not sent: see the spam check above.');
  }
  sendWhenSolved = false;
  updateSend();
}
const CANNOT_RUN = 'The spam check cannot run in this browser, so this form cannot send '
  + 'your message: please write to us at ';
const CANNOT_DO = 'This page cannot do the spam check the service asks for, so this form '
  + 'cannot send your message: please write to us at ';

function startWorkers() {
  if (workers) return;
  workers = [];
  try {
    for (let w = 0; w < WORKERS; w++) {
      const worker = new Worker(POW_WORKER);
      worker.onmessage = ({ data }) => heard(w, data);
      worker.onerror = (event) => {
        event.preventDefault();
        workFailed(CANNOT_RUN);
      };
      workers.push(worker);
    }
  } catch {
    workFailed(CANNOT_RUN);
  }
}

// A worker's message: its failure, its progress or a solution of the running search.
function heard(w, data) {
  if (data.failed) {
    workFailed(CANNOT_RUN);
    return;
  }
  if (!job || data.job !== job) return; // ready, or a message of a search dropped since
  tried[w] = data.tried;
  if (data.found) found.push(data.found);
  if (found.length < challenge.solutions) {
    showProgress();
    return;
  }
  // Each worker's nonces are its own, so the solutions are distinct; sent in ascending order.
  const ascending = found.map(BigInt).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  solution = ascending.slice(0, challenge.solutions).join(',');
  stopWork();
  showProgress();
  say(powStatus, 'ok', 'Spam check done: you can send your message.');
  updateSend();
  if (sendWhenSolved) {
    sendWhenSolved = false;
    submit();
  }
}

function showProgress() {
  // Expected work, as the search has no set end: past it the figure waits at 99%.
  const expected = challenge.difficulty * challenge.solutions;
  const done = tried.reduce((a, b) => a + b, 0);
  const percent = solution ? 100 : Math.min(99, Math.floor((100 * done) / expected));
  powBar.value = percent;
  powPercent.textContent = `${percent}%`;
}

// Starts the proof of work of the captcha on show once the form was touched, on every
// worker, each on its own nonces: worker w tries w, w + W, w + 2W, ...
function startWork() {
  if (!touched || !challenge || solution || broken || job) return;
  job = ++jobs;
  found = [];
  tried = workers.map(() => 0);
  workers.forEach((worker, w) => worker.postMessage({ job, ...challenge, start: w,
                                                      step: workers.length }));
  powBox.hidden = false;
  showProgress();
  say(powStatus, 'busy', 'Spam check running in your browser; Send works once it is done.');
}

// A challenge to solve for the captcha on show (a new captcha's, or a raised price).
function setChallenge(pow) {
  stopWork();
  solution = '';
  challenge = solvable(captchaId, pow);
  if (!challenge) {
    // A function or parameters this page does not know: none of its messages could pass.
    challenge = { id: captchaId, difficulty: 1, solutions: 1 }; // kept, so Send stays busy
    workFailed(CANNOT_DO);
    return;
  }
  startWorkers();
  if (broken) showBroken();
  else startWork();
  updateSend();
}

function touch() {
  touched = true;
  startWork();
}
// Until the form is touched (again, after a message went out), no work is done.
function awaitTouch() {
  touched = false;
  for (const kind of ['focusin', 'input', 'pointerdown']) {
    form.addEventListener(kind, touch, { once: true });
  }
}

// The picture, its buttons and the digits field, or none of them where the
// service asks for the proof of work alone.
function showPicture(shown) {
  withPicture = shown;
  captchaGrid.hidden = !shown;
  digits.required = shown;
  captchaLegend.textContent = shown ? 'Are you human?' : 'Spam check';
  help.textContent = shown ? 'Cannot read the picture or hear the digits?'
    : 'Cannot send the form?';
}

// Each captcha can be answered once: get a fresh one after every attempt
// that reached the service. Its proof of work, if any, starts again with it.
async function newCaptcha() {
  captchaId = '';
  digits.value = '';
  resetPlayer();
  say(captchaStatus, '');
  stopWork();
  challenge = null;
  solution = '';
  powBox.hidden = true;
  say(powStatus, '');
  picture.removeAttribute('src');
  picture.alt = 'Loading the picture…';
  updateSend();
  const { status, answer } = await post(NEW_CAPTCHA);
  if (status !== 200 || !answer.id) {
    picture.alt = 'No picture';
    const box = withPicture ? captchaStatus : powStatus;
    const what = withPicture ? 'ask for a new picture' : 'send again';
    say(box, 'problem', status === 429
      ? `Too many requests from your address. Please wait a minute, then ${what}.`
      : `The ${withPicture ? 'picture' : 'spam check'} could not be loaded. `
        + `Please ${what} in a moment.`);
    return false;
  }
  captchaId = answer.id;
  const pow = answer.pow && typeof answer.pow === 'object' ? answer.pow : null;
  showPicture(!(pow && pow.picture === false)); // the challenge says when no picture goes with it
  if (withPicture) {
    picture.src = PICTURES + encodeURIComponent(captchaId) + '.png';
    picture.alt = pictureAlt();
  }
  if (pow) setChallenge(pow);
  updateSend();
  return true;
}

picture.addEventListener('error', () => {
  if (!picture.getAttribute('src')) return; // the picture was taken away on purpose
  picture.alt = 'No picture';
  say(captchaStatus, 'problem', 'The picture could not be loaded. Please ask for a new picture.');
});

// Asks the service to speak the digits of the captcha on show, and plays them.
async function listen() {
  if (isBusy(listenButton)) return;
  setBusy(listenButton, true);
  try {
    let renewed = false;
    let id = captchaId;
    let { status } = id ? await post(CAPTCHA_AUDIO, { captchaId: id }) : { status: 400 };
    if (status === 400) { // expired, or never there: a fresh captcha, and its digits
      if (!await newCaptcha()) return; // which says what went wrong
      renewed = true;
      id = captchaId;
      ({ status } = await post(CAPTCHA_AUDIO, { captchaId: id }));
    }
    if (id !== captchaId) return; // "New picture" was pressed meanwhile
    const writeUs = (text) => say(captchaStatus, 'problem', text, officeLink(), '.');
    switch (status) {
      case 200:
        // Said before playing, not over the digits.
        if (renewed) say(captchaStatus, 'busy', 'The picture had expired: here is a new one.');
        else say(captchaStatus, '');
        player.src = PICTURES + encodeURIComponent(id) + '.wav';
        player.hidden = false;
        try {
          await player.play();
        } catch {
          say(captchaStatus, 'busy', 'Press play in the player to hear the digits.');
        }
        break;
      case 404: // the service has no audio: the picture's text says where to turn instead
        audioOffered = false;
        picture.alt = pictureAlt();
        writeUs('Audio is not offered on this site. '
          + 'If you cannot read the picture, write to us at ');
        break;
      case 429:
        say(captchaStatus, 'problem',
          'Too many requests from your address. Please wait a minute, then listen again.');
        break;
      case 0:
        say(captchaStatus, 'problem',
          'The server could not be reached. Please check your connection and listen again.');
        break;
      default:
        writeUs('The digits cannot be spoken right now. '
          + 'Please try again in a moment, or write to us at ');
    }
  } finally {
    setBusy(listenButton, false);
  }
}

// Checks every field against its limits; marks the wrong ones and returns
// the first of them, or null.
function checkFields() {
  let first = null;
  for (const [key, [min, max]] of Object.entries(LIMITS)) {
    const input = form.elements[key];
    const { value } = input;
    let text = '';
    if (bytes(value) < min) text = 'Please fill this in.';
    else if (bytes(value) > max) {
      text = `Too long by ${characters(excess(value, max))}: at most ${max}`
        + (plain(value) ? '.' : `, and ${SPECIAL_NOTE}.`);
    }
    setError(input, text);
    if (text && !first) first = input;
  }
  const typed = !withPicture || digits.value.trim() !== '';
  setError(digits, typed ? '' : 'Please type the digits you see in the picture or hear.');
  return first || (typed ? null : digits);
}

// The service takes any address, but one without "@" cannot be answered:
// warn about it, and ask once before sending it as it is.
const EMAIL_WARNING = 'This address has no “@”, so we could not answer you. '
  + 'Please check it, or send again to keep it as it is.';
function warnEmail() {
  const input = form.elements.email;
  const doubtful = input.value !== '' && !input.value.includes('@');
  if (doubtful) setError(input, EMAIL_WARNING, false);
  return doubtful;
}

// Checks the form and sends it; while the proof of work runs, the sending
// waits for it.
async function submit() {
  if (sending) return; // one sending at a time
  const wrong = checkFields();
  if (wrong) {
    showStatus('problem', 'Please correct the marked fields.');
    wrong.focus();
    return;
  }
  const email = form.elements.email;
  if (warnEmail() && questionedEmail !== email.value) {
    questionedEmail = email.value;
    showStatus('problem',
      'Please check your e-mail address: it has no “@”. Send again to keep it as it is.');
    email.focus();
    return;
  }
  if (challenge && broken) { // never a message that must fail
    showStatus('problem', 'The message was not sent: see the spam check above.');
    return;
  }
  if (challenge && !solution) {
    sendWhenSolved = true;
    showStatus('busy', 'Your message goes as soon as the spam check is done.');
    return;
  }
  const fields = Object.fromEntries(Object.keys(LIMITS).map((k) => [k, form.elements[k].value]));
  sending = true;
  updateSend();
  showStatus('busy', 'Sending…');
  const proved = Boolean(solution);
  const { status, answer } = await post(SEND, {
    ...fields,
    website: form.elements.website.value, // empty unless a bot filled it
    captchaId,
    ...(withPicture ? { captchaDigits: digits.value.trim() } : {}),
    ...(solution ? { proofOfWork: solution } : {}),
  });
  sending = false;
  if (status !== 409) rechallenges = 0;
  updateSend();

  // Focus stays where the visitor was (the button, or the field where Enter
  // was pressed), except where the next step is typing new digits.
  switch (status) {
    case 200:
      form.reset();
      questionedEmail = null;
      for (const key of Object.keys(LIMITS)) setError(form.elements[key], '');
      updateCount();
      showStatus('ok', 'Thank you! Your message has been sent.');
      awaitTouch(); // the next message's proof of work waits for the form to be used again
      newCaptcha(); // ready for another message
      break;
    case 409: // the price rose since the captcha was issued: the same captcha, a new challenge
      if (answer.pow && typeof answer.pow === 'object') {
        setChallenge(answer.pow);
        if (broken) break;
        // Sent again by itself once done, the fields and digits as they are; past a few raises
        // in a row the visitor sends again.
        sendWhenSolved = ++rechallenges <= MAX_RECHALLENGES;
        showStatus('busy', sendWhenSolved
          ? 'The spam check asks for more work right now: your message goes as soon as it is done.'
          : 'The spam check asks for more work right now: please send again when it is done.');
        break;
      }
      showStatus('problem', 'The service is not available right now. Please try again later.');
      newCaptcha();
      break;
    case 418: { // wrong digits (or proof): that captcha is spent; the other fields stay
      const renewed = newCaptcha();
      // Sent without a proof because the captcha asked for none: where the new one asks for
      // one, the service turned the proof of work on meanwhile, and the digits may have been
      // right.
      if (!proved && await renewed && challenge) {
        showStatus('problem', 'The site now asks for a spam check, which is running: please '
          + `${withPicture ? 'type the digits of the new picture and ' : ''}send again when it `
          + 'is done.');
        if (withPicture) digits.focus();
        break;
      }
      if (!withPicture) {
        showStatus('problem', 'The spam check was not accepted (it may have expired). '
          + 'A new one is running: please send again when it is done.');
        break;
      }
      showStatus('problem',
        'The digits did not match. Here is a new picture: please type its digits and send again.');
      if (await renewed) digits.focus();
      break;
    }
    case 400: // a field was refused, or the mail server refused the message (either spends the captcha)
      showStatus('problem', withPicture
        ? 'The message was not sent: a field was not accepted, or the mail server refused the ' +
          'message. Please check the fields and try again with the new picture; if they are ' +
          'right, please try again later.'
        : 'The message was not sent: a field was not accepted, or the mail server refused the ' +
          'message. Please check the fields and send again; if they are right, please try ' +
          'again later.');
      if (await newCaptcha() && withPicture) digits.focus();
      break;
    case 429: // the front server's rate limit; the captcha was not used
      showStatus('problem', 'Too many messages from your address. Please wait a minute and send again.');
      break;
    case 0:
      showStatus('problem', 'The server could not be reached. Please check your connection and send again.');
      break;
    default:
      showStatus('problem', 'The service is not available right now. Please try again later.');
      newCaptcha();
  }
  if (!document.activeElement || document.activeElement === document.body) sendButton.focus();
}

function send(event) {
  event.preventDefault(); // no page reload
  submit();
}

const message = form.elements.message;
const count = document.getElementById('message-count');
function updateCount() {
  const [, max] = LIMITS.message;
  const left = max - bytes(message.value);
  const note = plain(message.value) ? '' : ` (${SPECIAL_NOTE})`;
  // Over the limit, the field's own message (on sending) tells how to count.
  count.textContent = left >= 0
    ? `${characters(left)} left${note}`
    : `Too long by ${characters(excess(message.value, max))}`;
  count.classList.toggle('over', left < 0);
}

message.addEventListener('input', updateCount);
// The warning goes as soon as the address is mended. It is not shown on leaving
// the field: text appearing then would move the button being clicked.
form.elements.email.addEventListener('input', () => {
  const input = form.elements.email;
  const shown = document.getElementById('email-error').textContent === EMAIL_WARNING;
  if (shown && (input.value === '' || input.value.includes('@'))) setError(input, '');
});
newButton.addEventListener('click', async () => {
  if (isBusy(newButton)) return;
  setBusy(newButton, true);
  // Focus stays on the button, so that it can be pressed again, or Listen next.
  if (await newCaptcha()) {
    showStatus('', '');
    say(captchaStatus, 'busy', 'Here is a new picture.');
  }
  setBusy(newButton, false);
});
listenButton.addEventListener('click', listen);
form.addEventListener('submit', send);
awaitTouch();
newCaptcha();
