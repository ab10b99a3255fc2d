// The contact form's browser side: fetches a captcha, checks the fields and
// sends the message to contactd, all without reloading the page.
'use strict';

// Paths on the front server: /api/ is proxied to contactd, /captcha/
// publishes its captcha_directory.
const NEW_CAPTCHA = '/api/captcha/new';
const SEND = '/api/contact/send';
const PICTURES = '/captcha/';

// The service's limits, inclusive, in bytes of UTF-8 (not characters:
// "é" counts 2), so maxlength in the page is only a first guard.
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
const sendButton = document.getElementById('send');
const statusBox = document.getElementById('status');
const utf8 = new TextEncoder();
let captchaId = '';

const bytes = (text) => utf8.encode(text).length;

function showStatus(kind, text) {
  statusBox.className = kind; // 'ok', 'problem' or 'busy'
  statusBox.textContent = text;
}

function setError(input, text) {
  document.getElementById(`${input.id}-error`).textContent = text;
  input.setAttribute('aria-invalid', text ? 'true' : 'false');
}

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

// Each captcha can be answered once: get a fresh one after every attempt
// that reached the service.
async function newCaptcha() {
  captchaId = '';
  digits.value = '';
  picture.removeAttribute('src');
  picture.alt = 'Loading the picture…';
  const { status, answer } = await post(NEW_CAPTCHA);
  if (status !== 200 || !answer.id) {
    picture.alt = 'No picture';
    showStatus('problem', status === 429
      ? 'Too many requests from your address. Please wait a minute, then ask for a new picture.'
      : 'The picture could not be loaded. Please ask for a new picture in a moment.');
    return false;
  }
  captchaId = answer.id;
  picture.src = PICTURES + encodeURIComponent(captchaId) + '.png';
  picture.alt = 'Captcha: a few digits drawn on a noisy background';
  return true;
}

// Checks every field against its limits; marks the wrong ones and returns
// the first of them, or null.
function checkFields() {
  let first = null;
  for (const [key, [min, max]] of Object.entries(LIMITS)) {
    const input = form.elements[key];
    const length = bytes(input.value);
    let text = '';
    if (length < min) text = 'Please fill this in.';
    else if (length > max) text = `Too long by ${length - max} of at most ${max} bytes.`;
    setError(input, text);
    if (text && !first) first = input;
  }
  const typed = digits.value.trim();
  setError(digits, typed ? '' : 'Please type the digits you see in the picture.');
  return first || (typed ? null : digits);
}

async function send(event) {
  event.preventDefault(); // no page reload
  const wrong = checkFields();
  if (wrong) {
    showStatus('problem', 'Please correct the marked fields.');
    wrong.focus();
    return;
  }
  const fields = Object.fromEntries(Object.keys(LIMITS).map((k) => [k, form.elements[k].value]));
  sendButton.disabled = true;
  showStatus('busy', 'Sending…');
  const { status } = await post(SEND, {
    ...fields,
    website: form.elements.website.value, // empty unless a bot filled it
    captchaId,
    captchaDigits: digits.value.trim(),
  });
  sendButton.disabled = false;

  switch (status) {
    case 200:
      form.reset();
      updateCount();
      showStatus('ok', 'Thank you! Your message has been sent.');
      newCaptcha(); // ready for another message
      break;
    case 418: // wrong digits: that captcha is spent; the other fields stay
      showStatus('problem', 'The digits did not match. Here is a new picture: please type its digits and send again.');
      if (await newCaptcha()) digits.focus();
      break;
    case 400: // a field was refused, or the mail could not be sent (which spends the captcha)
      showStatus('problem', 'The message was not sent. Please check the fields and try again with the new picture.');
      newCaptcha();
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
}

const message = form.elements.message;
const count = document.getElementById('message-count');
function updateCount() {
  const [, max] = LIMITS.message;
  const length = bytes(message.value);
  count.textContent = `${length} of ${max} bytes`;
  count.classList.toggle('over', length > max);
}

message.addEventListener('input', updateCount);
document.getElementById('captcha-new').addEventListener('click', async () => {
  if (await newCaptcha()) {
    showStatus('', '');
    digits.focus();
  }
});
form.addEventListener('submit', send);
newCaptcha();
