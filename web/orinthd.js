// A small client for orinthd's public routes: explain and attributes.
// An ES module without dependencies; it runs in browsers and in Node 18+.
//
//   import { createClient } from "./orinthd.js";
//   const shop = createClient({ baseUrl: "https://search.example", readKey: "..." });
//   const facets = await shop.attributes("products", { top: 20 });
//   const answer = await shop.explain("products", {
//     constraints: [{ attr: "price", op: "le", value: 300 }],
//     minItems: 5,
//   });

/**
 * @typedef {"eq"|"ne"|"le"|"ge"|"in"|"notIn"|"allOf"|"anyOf"|"noneOf"} Op
 *
 * @typedef {object} Constraint
 * @property {string} attr  the attribute's name
 * @property {Op} op
 * @property {number|string} [value]  operand of eq, ne, le, ge
 * @property {Array<number|string>} [values]  operand of in, notIn and the set operators
 * @property {boolean} [locked]  no relaxation clears or widens it
 * @property {number} [weight]  multiplies the cost of its changes (above 0, at most 1e6; default 1)
 *
 * The members after order each add the reply member of the same name.
 * @typedef {object} ExplainRequest
 * @property {Constraint[]} constraints
 * @property {number} [minItems]  items needed (default 1)
 * @property {number} [maxSize]  largest reported relaxation or conflict
 * @property {"cost"|"canonical"} [order]
 * @property {boolean} [withoutCounts]  per constraint, the items matching all the others
 * @property {number} [preview]  item ids per preview, 0 to 20
 * @property {boolean} [members]  how a relaxation's cleared list constraints could be eased instead
 * @property {boolean} [pareto]  bounds widened together, per relaxation
 * @property {string[]} [whyNot]  item ids to explain (at most 20)
 * @property {boolean} [partial]  on running out of budget, what was found instead of a 422
 *
 * @typedef {object} Change
 * @property {number} constraint  position in the request's constraints
 * @property {"clear"|"adapt"} action
 * @property {number} [value]  the new bound, for "adapt"
 * @property {number} cost
 *
 * @typedef {object} ChangeSet
 * @property {Change[]} changes
 * @property {number} results  items the changed query yields
 * @property {number} cost
 *
 * @typedef {object} MemberChange
 * @property {string[]} values  left out of an allOf, or added to an in or anyOf
 * @property {number} results  items the relaxation then yields
 *
 * @typedef {object} Member  a list constraint the relaxation clears, eased instead
 * @property {number} constraint
 * @property {MemberChange[]} [remove]  allOf: the smallest sets of values to leave out
 * @property {MemberChange[]} [add]  in on text, anyOf: the values that admit the most items
 *
 * @typedef {object} Relaxation
 * @property {Change[]} changes
 * @property {number} results  items it would yield
 * @property {number} cost
 * @property {string[]} [preview]  ids of its items, in catalog order (asked by preview)
 * @property {Member[]} [members]  asked by members
 * @property {ChangeSet[]} [pareto]  two bounds or more widened together (asked by pareto)
 *
 * @typedef {object} Conflict
 * @property {number[]} constraints  positions, ascending
 * @property {Change[]} local
 * @property {boolean} [relaxable]  when some constraint is locked: false if all of these are
 *
 * @typedef {object} Violation
 * @property {number} constraint
 * @property {number|string|string[]|null} value  the item's value of the attribute
 * @property {number} [distance]  how far beyond a le or ge bound
 *
 * @typedef {object} WhyNot
 * @property {string} id
 * @property {boolean} found
 * @property {Violation[]} [violations]  when found; empty when it matches
 * @property {ChangeSet} [change]  the cheapest change that admits it
 *
 * @typedef {object} ExplainReply
 * @property {number} items
 * @property {number} matching
 * @property {boolean} success
 * @property {number[]} [withoutCounts]  per constraint, in request order (asked by withoutCounts)
 * @property {string[]} [preview]  ids of matching items, in catalog order (asked by preview)
 * @property {Relaxation[]} relaxations
 * @property {Conflict[]} conflicts
 * @property {WhyNot[]} [whyNot]  one per asked id, in order
 * @property {boolean} [complete]  false when the budget ran out (asked by partial)
 * @property {number} tookMs
 *
 * @typedef {object} ValueCount
 * @property {string} value
 * @property {number} count
 *
 * @typedef {object} Attribute
 * @property {string} name
 * @property {"numeric"|"text"|"set"} kind
 * @property {number} items  live items with a value
 * @property {number} [min]  numeric, when some item has a value
 * @property {number} [max]
 * @property {number} [distinct]  text and set
 * @property {ValueCount[]} [values]  text and set: the most frequent first
 *
 * @typedef {object} Attributes
 * @property {string} name
 * @property {number} items
 * @property {Attribute[]} attributes
 *
 * @typedef {object} ClientOptions
 * @property {string} [baseUrl]  the service, e.g. "https://search.example"; "" for the page's own
 * @property {string} [readKey]  sent as X-Orinth-Key
 * @property {typeof fetch} [fetch]  defaults to the global fetch
 *
 * @typedef {object} CallOptions
 * @property {AbortSignal} [signal]
 */

/** A refused request: the reply's status, error code and message. */
export class OrinthdError extends Error {
  /**
   * @param {number} status
   * @param {string} code  e.g. "rate_limited", "bad_constraint"
   * @param {string} message
   * @param {number|null} retryAfter  seconds, from Retry-After (429 and 503)
   */
  constructor(status, code, message, retryAfter) {
    super(message);
    this.name = "OrinthdError";
    this.status = status;
    this.code = code;
    this.retryAfter = retryAfter;
  }
}

/**
 * @param {ClientOptions} [options]
 */
export function createClient(options = {}) {
  const baseUrl = (options.baseUrl ?? "").replace(/\/+$/, "");
  const doFetch = options.fetch ?? globalThis.fetch.bind(globalThis);
  const headers = options.readKey ? { "X-Orinth-Key": options.readKey } : {};

  /** @returns {Promise<any>} */
  async function call(method, path, body, signal) {
    const init = { method, headers: { ...headers }, signal };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const res = await doFetch(baseUrl + path, init);
    const text = await res.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = null;
    }
    if (!res.ok) {
      const retry = res.headers.get("Retry-After");
      throw new OrinthdError(
        res.status,
        data?.error ?? "http_" + res.status,
        data?.message ?? text.trim(),
        retry === null ? null : Number(retry),
      );
    }
    return data;
  }

  const catalogPath = (name) => "/v1/catalogs/" + encodeURIComponent(name);

  return {
    /**
     * Explains a constraint query over a catalog.
     * @param {string} catalog
     * @param {ExplainRequest} request
     * @param {CallOptions} [opts]
     * @returns {Promise<ExplainReply>}
     */
    explain(catalog, request, opts = {}) {
      return call("POST", catalogPath(catalog) + "/explain", request, opts.signal);
    },

    /**
     * The catalog's attributes with their bounds and most frequent values.
     * @param {string} catalog
     * @param {CallOptions & {top?: number}} [opts]  top: values per attribute (0 to 100, default 10)
     * @returns {Promise<Attributes>}
     */
    attributes(catalog, opts = {}) {
      const query = opts.top === undefined ? "" : "?top=" + encodeURIComponent(String(opts.top));
      return call("GET", catalogPath(catalog) + "/attributes" + query, undefined, opts.signal);
    },
  };
}

/**
 * The constraints after applying a relaxation: cleared ones are removed,
 * adapted ones take their new bound. Positions refer to constraints.
 * @param {Constraint[]} constraints
 * @param {Relaxation} relaxation
 * @returns {Constraint[]}
 */
export function applyRelaxation(constraints, relaxation) {
  const byPos = new Map(relaxation.changes.map((c) => [c.constraint, c]));
  const out = [];
  constraints.forEach((c, i) => {
    const change = byPos.get(i);
    if (!change) out.push(c);
    else if (change.action === "adapt") out.push({ ...c, value: change.value });
  });
  return out;
}
