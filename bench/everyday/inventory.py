SIZE = 40000


class Item:
    def __init__(self, name, category, qty, price):
        self.name = name
        self.category = category
        self.qty = qty
        self.price = price

    def value(self):
        return self.qty * self.price

    def sell(self, count):
        if count > self.qty:
            return False
        self.qty = self.qty - count
        return True

    def restock(self, count):
        self.qty = self.qty + count


def main(n):
    categories = ["tools", "garden", "kitchen", "toys"]
    items = []
    for i in range(40):
        items.append(Item(f"sku{i:03d}", categories[i % 4], 20 + i % 9, 1.25 + (i % 13) * 0.5))
    sold = 0
    missed = 0
    for i in range(n):
        it = items[(i * 7) % 40]
        if i % 11 == 0 or it.qty < 3:
            it.restock(15)
        elif it.sell(i % 4 + 1):
            sold = sold + 1
        else:
            missed = missed + 1
    totals = {}
    for it in items:
        totals[it.category] = totals.get(it.category, 0.0) + it.value()
    for cat in sorted(totals):
        print(f"{cat:<8}{totals[cat]:>12.2f}")
    print(sold, missed, max(items, key=lambda it: it.value()).name)


main(SIZE)
