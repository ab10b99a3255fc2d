-- wrk script: nothing but captcha issues.
wrk.method = "POST"
wrk.path = "/api/captcha/new"
