-- wrk script: GET of a path no route serves, answered by the router's 404 text answer.
-- Every answer counts in wrk's "Non-2xx or 3xx responses", which must equal the requests.
wrk.method = "GET"
wrk.path = "/nothing/here"
wrk.headers["Host"] = "localhost"
