// What the client-library tests share: where the gateways and the mock backend
// are (set by run.sh), clients that count their HTTP attempts, and readers of
// what the mock backend received.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import OpenAI from 'openai';

function required(name) {
  const value = process.env[name];
  assert.ok(value, `${name} is not set; run the tests through run.sh`);
  return value;
}

export const ORVANE_URL = required('ORVANE_URL');
export const ORVANE_SMALL_URL = required('ORVANE_SMALL_URL');
export const ORVANE_KEY = required('ORVANE_KEY');
export const MOCK_URL = required('MOCK_URL');

// The mock backend's default answer text.
export const REPLY = 'Hello from the mock backend.';

// A client of the gateway at `baseURL` whose `attempts` lists every HTTP
// request it made ({method, url, status}), retries included.
export function countingClient({ baseURL = ORVANE_URL, apiKey = ORVANE_KEY, maxRetries = 2 } = {}) {
  const attempts = [];
  const client = new OpenAI({
    baseURL: `${baseURL}/v1`,
    apiKey,
    maxRetries,
    timeout: 30_000,
    fetch: async (url, init) => {
      const attempt = { method: init?.method ?? 'GET', url: String(url), status: 0 };
      attempts.push(attempt);
      const response = await globalThis.fetch(url, init);
      attempt.status = response.status;
      return response;
    },
  });
  return { client, attempts };
}

// A text no other request carries, to find this test's requests among those
// the mock backend recorded.
export function nonce() {
  return `n-${randomUUID()}`;
}

// The bodies the mock backend received on `path` that contain `marker`,
// oldest first.
export async function backendBodies(path, marker) {
  const response = await fetch(`${MOCK_URL}/mock/requests`);
  assert.equal(response.status, 200);
  const { requests } = await response.json();
  return requests.filter((r) => r.path === path && JSON.stringify(r.body).includes(marker)).map((r) => r.body);
}

// The one body the mock backend received on `path` containing `marker`.
export async function backendBody(path, marker) {
  const bodies = await backendBodies(path, marker);
  assert.equal(bodies.length, 1, `requests to ${path} carrying ${marker}: ${JSON.stringify(bodies)}`);
  return bodies[0];
}

// The backend chat path of a logical model's provider.
export function chatPath(model) {
  return model.endsWith('-ollama') ? '/api/chat' : '/v1/chat/completions';
}

// A request to the gateway outside the client library.
export async function gatewayFetch(path, { method = 'GET', body, baseURL = ORVANE_URL, key = ORVANE_KEY } = {}) {
  const headers = { Authorization: `Bearer ${key}` };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  return fetch(`${baseURL}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
}

// A new session of the application "sdk"; its id.
export async function createSession() {
  const response = await gatewayFetch('/v1/sessions', { method: 'POST', body: { application_id: 'sdk' } });
  const text = await response.text();
  assert.equal(response.status, 201, text);
  const { session_id: id } = JSON.parse(text);
  assert.equal(typeof id, 'string');
  return id;
}

// Runs `call`, which must fail with an instance of `errorClass`; returns the
// error.
export async function expectError(call, errorClass) {
  try {
    await call();
  } catch (err) {
    assert.ok(err instanceof errorClass, `expected ${errorClass.name}, got ${err?.constructor?.name}: ${err?.message}`);
    return err;
  }
  assert.fail(`expected ${errorClass.name}, but the call succeeded`);
}
