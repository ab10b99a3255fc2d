-- wrk script: contact requests refused at the length check (a 201-byte name).
wrk.method = "POST"
wrk.path = "/api/contact/send"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"name":"' .. string.rep("n", 201) .. '","email":"ada@example.org","phone":"",' ..
    '"company":"","message":"Hello","captchaId":"AAAAAAAAAAAAAAAAAAAA","captchaDigits":"123456"}'
