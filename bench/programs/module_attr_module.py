import module_attr_consts as c

total = 0
for i in range(2000000):
    total = total + c.K
print(total)
